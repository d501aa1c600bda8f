// Port sharing on Linux: SO_REUSEPORT, which hashes each incoming connection
// to one socket of the group, and wakes only that socket's waiter.
#if defined(__linux__)

#include "balancer/listen.h"

#include <boost/asio/detail/socket_option.hpp>

#include <sys/socket.h>

namespace portlark::balancer {

using ReusePort = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

bool CanSharePort() { return true; }

void SharePort(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  acceptor.set_option(ReusePort(true), ec);
}

}  // namespace portlark::balancer

#endif  // __linux__
