#include "balancer/handle.h"

#include "balancer/copy.h"
#include "util/log.h"
#include "util/result.h"
#include "util/util.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::atomic<bool> bufferedCopyForTesting{false};

// "127.0.0.1:9", "[::1]:9": how the network layer writes an address.
std::string endpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The addresses to try for `dest`, in order, or the reason there are none.
asio::awaitable<util::Result<std::vector<tcp::endpoint>>> resolve(std::string_view dest) {
  size_t colon = dest.rfind(':');
  if (colon == std::string_view::npos) {
    co_return util::Error("dial tcp: address " + std::string(dest) + ": missing port in address");
  }
  std::string host(dest.substr(0, colon));
  std::string_view portText = dest.substr(colon + 1);
  auto port = util::ParseInt64(portText);
  if (!port.ok() || *port < 0 || *port > 65535) {
    co_return util::Error("dial tcp: address " + std::string(dest) + ": invalid port");
  }
  auto portNumber = static_cast<unsigned short>(*port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  if (host.empty()) {
    co_return std::vector<tcp::endpoint>{{asio::ip::address_v4::loopback(), portNumber},
                                         {asio::ip::address_v6::loopback(), portNumber}};
  }
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{{literal, portNumber}};

  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolveEc, results] = co_await resolver.async_resolve(
      host, std::to_string(portNumber), tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
  if (resolveEc) co_return util::Error("dial tcp: lookup " + host + ": " + resolveEc.message(), resolveEc);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// Connects `socket` to the first address of `dest` that answers; the error
// of the first attempt otherwise.
asio::awaitable<util::Status> dial(tcp::socket& socket, std::string_view dest) {
  auto endpoints = co_await resolve(dest);
  if (!endpoints.ok()) co_return endpoints.error();
  std::optional<util::Error> first;
  for (const auto& ep : *endpoints) {
    error_code ec;
    socket.close(ec);
    socket.open(ep.protocol(), ec);
    if (ec) {
      if (!first) first = util::Error("dial tcp " + endpointText(ep) + ": socket: " + ec.message(), ec);
      continue;
    }
    auto [connectEc] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!connectEc) co_return util::Status();
    if (!first) first = util::Error("dial tcp " + endpointText(ep) + ": connect: " + connectEc.message(), connectEc);
  }
  error_code ignored;
  socket.close(ignored);
  if (!first) first = util::Error("dial tcp " + std::string(dest) + ": no suitable address found");
  co_return *first;
}

// The two connections of a pair, shared by its two directions. Both run on
// the pair's one loop, so the counters need no lock.
struct Pair {
  Pair(tcp::socket accepted, tcp::socket dialled) : conn(std::move(accepted)), client(std::move(dialled)) {}

  void closeBoth() {
    error_code ignored;
    conn.close(ignored);
    client.close(ignored);
  }

  tcp::socket conn;    // accepted from the client
  tcp::socket client;  // dialled to the endpoint
  int running = 2;     // directions that have not reached end of stream
  bool useSplice = false;
};

// Copies one way. At end of stream the peer learns it through a shutdown of
// our sending half; the pair closes when both ways have ended, or at once
// when this way failed (which makes the other way's pending wait fail too).
asio::awaitable<void> pipeOneWay(std::shared_ptr<Pair> pair, tcp::socket& from, tcp::socket& to) {
#if defined(__linux__)
  CopyEnd end = pair->useSplice ? co_await spliceCopy(from, to) : co_await bufferedCopy(from, to);
#else
  CopyEnd end = co_await bufferedCopy(from, to);
#endif
  if (end == CopyEnd::kEndOfStream) {
    error_code ec;
    to.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) end = CopyEnd::kFailed;
  }
  if (end == CopyEnd::kFailed || --pair->running == 0) pair->closeBoth();
}

}  // namespace

void UseBufferedCopyForTesting(bool on) { bufferedCopyForTesting.store(on); }

asio::awaitable<void> handleConn(tcp::socket conn, std::string dest) {
  error_code ignored;
  conn.set_option(tcp::no_delay(true), ignored);
  tcp::socket client(conn.get_executor());
  if (auto dialled = co_await dial(client, dest); !dialled.ok()) {
    util::Log(dialled.error().Message());
    error_code ec;
    conn.close(ec);
    if (ec) util::Log(ec.message());
    co_return;
  }
  client.set_option(tcp::no_delay(true), ignored);
  conn.non_blocking(true, ignored);
  client.non_blocking(true, ignored);

  auto pair = std::make_shared<Pair>(std::move(conn), std::move(client));
#if defined(__linux__)
  pair->useSplice = !bufferedCopyForTesting.load(std::memory_order_relaxed);
#endif
  auto executor = pair->conn.get_executor();
  asio::co_spawn(executor, pipeOneWay(pair, pair->conn, pair->client), asio::detached);
  co_await pipeOneWay(pair, pair->client, pair->conn);
}

}  // namespace portlark::balancer
