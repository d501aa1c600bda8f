#include "update_service/keep_alive.h"

#include <mstcpip.h>  // SIO_KEEPALIVE_VALS

namespace portlark::balancer {

void KeepAliveEvery(boost::asio::ip::tcp::socket& socket, std::chrono::seconds idle) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  // Windows takes both times, in milliseconds, through an ioctl (the socket
  // options for them are newer than Windows 10's first releases); without
  // it the first probe waits two hours.
  const auto ms = static_cast<ULONG>(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count());
  tcp_keepalive times{};
  times.onoff = 1;
  times.keepalivetime = ms;
  times.keepaliveinterval = ms;
  DWORD returned = 0;
  ::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &times, sizeof times, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace portlark::balancer
