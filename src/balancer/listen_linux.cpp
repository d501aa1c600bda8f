// Port sharing on Linux: SO_REUSEPORT, which hashes each incoming connection
// to one socket of the group, and wakes only that socket's waiter. Accepting
// with accept4(2), so a new connection costs no extra system call to become
// non-blocking.
#if defined(__linux__)

#include "balancer/adopt.h"
#include "balancer/listen.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

}  // namespace

tcp::socket AcceptWaiting(tcp::acceptor& acceptor, const asio::any_io_executor& executor, error_code& ec) {
  tcp::socket conn(executor);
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
    conn = AdoptOwnedNonBlocking(executor, peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    return conn;
  }
}

asio::awaitable<error_code> WaitForConnection(tcp::acceptor& acceptor, tcp::socket&) {
  auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

util::Status WatchSameSocket(tcp::acceptor& watcher, tcp::acceptor& original) {
  int fd = ::fcntl(original.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    error_code ec(errno, boost::system::system_category());
    return util::Error("dup: " + ec.message(), ec);
  }
  error_code ec;
  auto local = original.local_endpoint(ec);
  if (!ec) watcher.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return util::Error("watch listening socket: " + ec.message(), ec);
  }
  return {};
}

bool CanSharePort() { return true; }

void SharePort(tcp::acceptor& acceptor, error_code& ec) { acceptor.set_option(ReusePort(true), ec); }

}  // namespace portlark::balancer

#endif  // __linux__
