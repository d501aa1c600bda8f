// Connecting a new socket of the Asio pair (handle_asio.cpp) to one
// address: Asio's own connect, then no-delay (connect_asio.cpp). The
// Linux event loop connects on its own (loop_pair_linux.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace portlark::balancer {

struct ConnectResult {
  boost::system::error_code ec;  // success, or why the socket could not be made or connected
  bool makingSocket = false;     // the failure came before the connect, making the socket
};

// Makes the closed `socket` (of its executor's loop) a TCP socket for `ep`'s
// protocol, with no-delay set and in non-blocking mode, and connects it to
// `ep`; completes once connected or failed. On failure `socket` is closed.
boost::asio::awaitable<ConnectResult> ConnectTo(boost::asio::ip::tcp::socket& socket,
                                                const boost::asio::ip::tcp::endpoint& ep);

}  // namespace portlark::balancer
