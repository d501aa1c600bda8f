// Port sharing on Linux: SO_REUSEPORT, which hashes each incoming connection
// to one socket of the group, and wakes only that socket's waiter. Accepting
// with accept4(2), so a new connection costs no extra system call to become
// non-blocking.
#if defined(__linux__)

#include "balancer/listen.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// A socket Asio is told the truth about: by default it must assume an
// adopted descriptor may be shared (so it removes it from epoll by hand
// before closing it) and blocking (so it sets the mode before the first
// wait). Neither holds for a descriptor fresh from accept4.
class AcceptedSocket : public tcp::socket {
 public:
  using tcp::socket::socket;

  void markOwnedAndNonBlocking() {
    namespace ops = asio::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::non_blocking);
  }
};

}  // namespace

tcp::socket AcceptWaiting(tcp::acceptor& acceptor, const asio::any_io_executor& executor, error_code& ec) {
  AcceptedSocket conn(executor);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // A connection reset while queued is the client's business, not ours.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      ec = err == EWOULDBLOCK ? error_code(asio::error::would_block) : error_code(err, boost::system::system_category());
      return conn;
    }
    conn.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return conn;
    }
    conn.markOwnedAndNonBlocking();
    return conn;
  }
}

asio::awaitable<error_code> WaitForConnection(tcp::acceptor& acceptor, tcp::socket&) {
  auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

bool CanSharePort() { return true; }

void SharePort(tcp::acceptor& acceptor, error_code& ec) { acceptor.set_option(ReusePort(true), ec); }

}  // namespace portlark::balancer

#endif  // __linux__
