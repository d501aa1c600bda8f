// socket(2) with SOCK_NONBLOCK | SOCK_CLOEXEC, no-delay, connect(2), one wait
// for writability and SO_ERROR: Asio's connect would add a mode change, a
// poll(2), the no-delay afterwards and a removal from epoll at close.
#if defined(__linux__)

#include "balancer/adopt.h"
#include "balancer/connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

error_code lastError() { return error_code(errno, boost::system::system_category()); }

}  // namespace

asio::awaitable<ConnectResult> ConnectTo(tcp::socket& socket, const tcp::endpoint& ep) {
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return ConnectResult{lastError(), true};
  int one = 1;
  // Best effort, as the setter after a connect would be.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  error_code ec;
  socket = AdoptOwnedNonBlocking(socket.get_executor(), ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return ConnectResult{ec, true};
  }
  int rc;
  do {
    rc = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) co_return ConnectResult{};
  if (errno != EINPROGRESS) {
    ConnectResult failed{lastError()};
    socket.close(ec);
    co_return failed;
  }
  auto [waitEc] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  int soError = 0;
  socklen_t len = sizeof soError;
  if (waitEc) {
    soError = waitEc.value();
  } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
    soError = errno;
  }
  if (soError == 0) co_return ConnectResult{};
  ConnectResult failed{waitEc ? waitEc : error_code(soError, boost::system::system_category())};
  socket.close(ec);
  co_return failed;
}

}  // namespace portlark::balancer

#endif  // __linux__
