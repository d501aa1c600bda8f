// A descriptor that Asio is told the truth about (Linux): by default Asio must
// assume an adopted descriptor may be shared (so it takes it out of epoll by
// hand before closing it) and blocking (so it sets the mode before the first
// wait). Neither holds for a socket this program made non-blocking itself,
// from accept4(2) or socket(2) with SOCK_NONBLOCK.
#pragma once

#if defined(__linux__)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace portlark::balancer {

// `fd`, a non-blocking TCP socket of `protocol` that nothing else holds, as
// a socket of `executor`'s loop. On failure `ec` is set and `fd` is left
// open for the caller to close.
boost::asio::ip::tcp::socket AdoptOwnedNonBlocking(const boost::asio::any_io_executor& executor,
                                                   const boost::asio::ip::tcp& protocol, int fd,
                                                   boost::system::error_code& ec);

}  // namespace portlark::balancer

#endif  // __linux__
