/*
 * Sets the keep-alive times through two Linux TCP options, both in whole seconds.
 */
#include "update_service/keep_alive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace portlark::balancer {

void KeepAliveEvery(boost::asio::ip::tcp::socket& socket, std::chrono::seconds idle) {
  namespace asio = boost::asio;
  const int every = static_cast<int>(idle.count());
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // Each option is set by its own call with the error dropped, so a refused one does not stop the
  // next.
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(every), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(every), ignored);
}

}  // namespace portlark::balancer
