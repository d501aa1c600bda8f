#include "docker/named_pipe.h"

#include <windows.h>

#include <algorithm>

namespace portlark::docker {

namespace errc = boost::system::errc;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::chrono::milliseconds kBusySlice{100};
}  // namespace

bool NamedPipe::IsPipeEnd(const error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_PIPE_NOT_CONNECTED);
}

error_code OpenNamedPipe(NamedPipe& pipe, const std::string& path, Clock::time_point deadline) {
  const Clock::time_point giveUp = std::min(deadline, Clock::now() + kBusyPipeWait);
  for (;;) {
    HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      error_code ec;
      pipe.assign(handle, ec);
      if (ec) ::CloseHandle(handle);
      return ec;
    }
    DWORD error = ::GetLastError();
    if (error != ERROR_PIPE_BUSY) return error_code(static_cast<int>(error), boost::system::system_category());
    // Every instance serves a client. The daemon makes a new one when it
    // takes a connection; wait for that, but never past the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
    if (left.count() <= 0) return errc::make_error_code(errc::timed_out);
    // A free instance is not reserved for us: another client may take it
    // first, so the loop opens again and may wait again. The wait is cut
    // into slices, since a server may offer an instance without announcing
    // it to waiters (as Wine reports only those a server listens on).
    const long long slice = std::min<long long>(left.count(), kBusySlice.count());
    if (!::WaitNamedPipeA(path.c_str(), static_cast<DWORD>(std::max<long long>(1, slice)))) {
      error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) return error_code(static_cast<int>(error), boost::system::system_category());
      // ERROR_SEM_TIMEOUT: still busy at the limit; anything else, try once
      // more, as long as time is left.
      if (Clock::now() >= giveUp) return errc::make_error_code(errc::timed_out);
    }
  }
}

}  // namespace portlark::docker
