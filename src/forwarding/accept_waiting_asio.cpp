/*
 * Accepts one connection per call, by a plain call or a coroutine, repeating the accept while
 * AcceptPolicy answers kRetry and switching an accepted socket to non-blocking mode.
 */
#include "forwarding/accept_waiting.h"

#include "forwarding/accept_policy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

tcp::socket AcceptWaiting(tcp::acceptor& acceptor, const asio::any_io_executor& executor, error_code& ec) {
  tcp::socket conn(executor);
  for (;;) {
    acceptor.accept(conn, ec);
    // A connection reset while queued is the client's business, not ours.
    if (!ec || AcceptPolicy::StepAfter(ec) != AcceptStep::kRetry) break;
  }
  // A failure here lands in ec too, so conn may come back open with ec set: success is told by ec
  // alone.
  if (!ec) conn.non_blocking(true, ec);
  return conn;
}

asio::awaitable<error_code> WaitForConnection(tcp::acceptor& acceptor, tcp::socket& conn) {
  for (;;) {
    auto [ec] = co_await acceptor.async_accept(conn, asio::as_tuple(asio::use_awaitable));
    if (ec && AcceptPolicy::StepAfter(ec) == AcceptStep::kRetry) continue;
    if (!ec) conn.non_blocking(true, ec);
    co_return ec;
  }
}

}  // namespace portlark::balancer
