// Asio's connect, then no-delay.

#include "forwarding/connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<ConnectResult> ConnectTo(tcp::socket& socket, const tcp::endpoint& ep) {
  error_code ec;
  // async_connect would open a closed socket itself; opening it here lets the caller tell a
  // failure to make the socket from one to connect.
  socket.open(ep.protocol(), ec);
  if (ec) co_return ConnectResult{ec, true};
  auto [connectEc] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (connectEc) {
    // Closes through ec, so that connectEc still holds the connect's own error to return.
    socket.close(ec);
    co_return ConnectResult{connectEc};
  }
  socket.set_option(tcp::no_delay(true), ec);  // best effort
  co_return ConnectResult{};
}

}  // namespace portlark::balancer
