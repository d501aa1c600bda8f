// Whether a connected socket has failed, asked without taking data from it
// and without waiting, for a connection pair that cannot read the socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace portlark::balancer {

// True when `socket` was reset, aborted or otherwise failed. False while it
// is healthy, whether it holds data, nothing yet or an end of stream: the
// data, and the end after it, are still the reader's to take. `socket` must
// be non-blocking. Any thread that owns the socket.
bool SocketFailed(boost::asio::ip::tcp::socket& socket);

}  // namespace portlark::balancer
