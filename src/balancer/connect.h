// Connecting a new socket to one address in as few system calls as the
// system allows: on Linux the socket is made non-blocking and close-on-exec
// when it is made, no-delay is set before the connect, and Asio is told it
// owns the descriptor (connect_linux.cpp); elsewhere Asio's own connect
// (connect_portable.cpp).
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
