// Elsewhere a port has one listening socket; its loop hands the accepted
// connections to the others. (Windows' SO_REUSEADDR lets any program take
// over a bound port, which is not the sharing wanted here.)
#if !defined(__linux__)

#include "balancer/listen.h"

#include <boost/asio/error.hpp>

namespace portlark::balancer {

boost::asio::ip::tcp::socket AcceptWaiting(boost::asio::ip::tcp::acceptor& acceptor,
                                           const boost::asio::any_io_executor& executor,
                                           boost::system::error_code& ec) {
  boost::asio::ip::tcp::socket conn(executor);
  acceptor.accept(conn, ec);
  return conn;
}

bool CanSharePort() { return false; }

void SharePort(boost::asio::ip::tcp::acceptor&, boost::system::error_code& ec) {
  ec = boost::asio::error::operation_not_supported;
}

}  // namespace portlark::balancer

#endif  // !__linux__
