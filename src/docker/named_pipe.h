// Opening a Windows named pipe for overlapped I/O. Only Windows has them.
#pragma once

#if defined(_WIN32)

#include <boost/asio/windows/stream_handle.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace portlark::docker {

// Opens `path` (for example \\.\pipe\docker_engine) into `pipe`, waiting
// while every instance of the pipe is busy.
boost::system::error_code OpenNamedPipe(boost::asio::windows::stream_handle& pipe, const std::string& path);

}  // namespace portlark::docker

#endif
