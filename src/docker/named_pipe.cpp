#include "docker/named_pipe.h"

#if defined(_WIN32)

#include <windows.h>

namespace portlark::docker {

boost::system::error_code OpenNamedPipe(boost::asio::windows::stream_handle& pipe, const std::string& path) {
  for (;;) {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      boost::system::error_code ec;
      pipe.assign(handle, ec);
      if (ec) CloseHandle(handle);
      return ec;
    }
    DWORD error = GetLastError();
    // All instances busy: wait for one to become free, as the daemon serves
    // each client on an instance of its own.
    if (error != ERROR_PIPE_BUSY || !WaitNamedPipeA(path.c_str(), NMPWAIT_WAIT_FOREVER)) {
      if (error == ERROR_PIPE_BUSY) error = GetLastError();
      return boost::system::error_code(static_cast<int>(error), boost::system::system_category());
    }
  }
}

}  // namespace portlark::docker

#endif
