// The client end of a Windows named pipe (Docker Desktop's
// \\.\pipe\docker_engine), opened for overlapped I/O so that reads and
// writes run on an I/O context and can be ended by closing the handle.
// Only Windows has them (named_pipe_windows.cpp): elsewhere this declares
// nothing, so that the daemon connection includes it on every system.
#pragma once

#if defined(_WIN32)

#include <boost/asio/error.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

namespace portlark::docker {

// How long a pipe whose every instance is busy is waited for at most, when
// the caller's deadline is later (or absent).
inline constexpr std::chrono::milliseconds kBusyPipeWait{10000};

// A stream handle that reports the server's end of the pipe as the end of
// the stream: Windows fails a read there with ERROR_BROKEN_PIPE, where a
// socket's reader sees eof.
class NamedPipe : public boost::asio::windows::stream_handle {
 public:
  using Base = boost::asio::windows::stream_handle;
  using Base::Base;

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    Base::async_read_some(
        buffers, [this, h = std::forward<Handler>(handler)](boost::system::error_code ec, std::size_t n) mutable {
          if (IsPipeEnd(ec)) ec = ended();
          std::move(h)(ec, n);
        });
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    std::size_t n = Base::read_some(buffers, ec);
    if (IsPipeEnd(ec)) ec = ended();
    return n;
  }

  static bool IsPipeEnd(const boost::system::error_code& ec);

 private:
  // A read ended by closing our own handle was aborted, whatever code the
  // system gives it; otherwise the server has gone.
  boost::system::error_code ended() const {
    if (is_open()) return boost::asio::error::eof;
    return boost::asio::error::operation_aborted;
  }
};

// Opens `path` (for example \\.\pipe\docker_engine) into the closed `pipe`.
// While every instance of the pipe is busy, waits for one to become free and
// tries again, until `deadline` or for kBusyPipeWait, whichever ends first;
// then fails with errc::timed_out. A pipe that does not exist fails at once
// with the system's "file not found" code (errc::no_such_file_or_directory),
// so the caller can tell the daemon is not there.
boost::system::error_code OpenNamedPipe(
    NamedPipe& pipe, const std::string& path,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace portlark::docker

#endif
