#include "balancer/balancer.h"

#include "balancer/handle.h"
#include "util/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <string>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The kernel caps the backlog at its own maximum (net.core.somaxconn).
constexpr int kBacklog = 65535;
// Accepting again at once after running out of descriptors or buffers would
// only spin; waiting too long would leave clients queued for nothing.
constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kMaxBackoff{1000};

struct Listener {
  explicit Listener(asio::io_context& ctx) : acceptor(ctx), backoff(ctx) {}

  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  std::string address;  // as accept failures name it: "[::]:8080"
};

// All local addresses: dual-stack [::] where the system has IPv6, else
// 0.0.0.0.
util::Status listenOn(tcp::acceptor& acceptor, int64_t port) {
  if (port < 0 || port > 65535) return util::Error("listen tcp: address " + std::to_string(port) + ": invalid port");
  auto portNumber = static_cast<unsigned short>(port);
  auto failure = [&](const error_code& ec) {
    return util::Error("listen tcp :" + std::to_string(port) + ": " + ec.message(), ec);
  };

  error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(tcp::v6(), portNumber), ec);
  using boost::system::errc::errc_t;
  bool noIpv6 = ec == errc_t::address_family_not_supported || ec == errc_t::address_not_available ||
                ec == errc_t::protocol_not_supported || ec == errc_t::invalid_argument;
  if (ec && !noIpv6) return failure(ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    ec.clear();
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(tcp::v4(), portNumber), ec);
    if (ec) return failure(ec);
  }
  acceptor.listen(kBacklog, ec);
  if (ec) return failure(ec);
  return {};
}

// Failures after which the listener can never accept again. Everything else
// (out of descriptors, buffers or memory, a connection aborted in the
// queue, a firewall's refusal) passes.
bool acceptCannotGoOn(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::invalid_argument || ec == asio::error::not_socket ||
         ec == asio::error::operation_not_supported;
}

asio::awaitable<void> acceptLoop(Balancer& balancer, std::shared_ptr<Listener> listener) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // Each accepted connection lives on the next loop of the pool.
    auto [ec, conn] = co_await listener->acceptor.async_accept(balancer.Pool().NextExecutor(),
                                                               asio::as_tuple(asio::use_awaitable));
    if (ec) {
      util::Log("accept tcp " + listener->address + ": " + ec.message());
      if (acceptCannotGoOn(ec)) break;
      backoff = backoff.count() == 0 ? kFirstBackoff : std::min(backoff * 2, kMaxBackoff);
      if (!listener->acceptor.is_open()) continue;  // stopped meanwhile: the next accept ends the loop
      listener->backoff.expires_after(backoff);
      co_await listener->backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff = std::chrono::milliseconds{0};

    // Snapshot and Select each take the shared lock; never both at once.
    Endpoints endpoints = balancer.Snapshot();
    if (endpoints.empty()) {
      util::Log("No endpoints");
      error_code closeEc;
      conn.close(closeEc);
      if (closeEc) util::Log(closeEc.message());
      continue;
    }
    std::string dest = balancer.Select(endpoints).Addr();
    auto executor = conn.get_executor();
    asio::co_spawn(executor, handleConn(std::move(conn), std::move(dest)), asio::detached);
  }
  util::Log("Connection is closed for port:", balancer.Port());
}

}  // namespace

std::unique_ptr<Balancer> Balancer::New(int64_t port, Endpoints endpoints, std::string_view policy) {
  std::string name(policy);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::unique_ptr<Policy> chosen;
  if (name == "round_robin") {
    chosen = std::make_unique<RoundRobin>();
  } else {
    if (name != "random") {
      util::Log("Defaulting to random policy. Unknown scheduling policy", std::string(policy) + ".");
    }
    chosen = std::make_unique<Random>();
  }
  return std::unique_ptr<Balancer>(new Balancer(port, std::move(endpoints), std::move(chosen)));
}

Balancer::Balancer(int64_t port, Endpoints endpoints, std::unique_ptr<Policy> policy)
    : port_(port), endpoints_(std::move(endpoints)), policy_(std::move(policy)),
      pool_(std::make_unique<util::IoPool>()) {
  // A loop makes its reactor (epoll, eventfd and timerfd descriptors) when
  // its first socket is made, and throws if that fails. Making them now
  // keeps a later shortage of descriptors an error code of one connection.
  for (size_t i = 0; i < pool_->Size(); ++i) tcp::socket warmUp(pool_->Next());
}

Balancer::~Balancer() { pool_->Stop(); }

Endpoint Balancer::Select(const Endpoints& e) {
  std::shared_lock lock(lock_);
  return policy_->Select(e);
}

Endpoints Balancer::Snapshot() {
  std::shared_lock lock(lock_);
  return endpoints_;
}

void Balancer::AddEndpoint(const Endpoint& ep) {
  std::unique_lock lock(lock_);
  endpoints_.Add(ep);
}

void Balancer::DeleteEndpoint(std::string_view id) {
  std::unique_lock lock(lock_);
  endpoints_.Delete(id);
}

util::Status Balancer::Start(std::stop_token stop) {
  auto& loop = pool_->Next();
  auto listener = std::make_shared<Listener>(loop);
  if (auto listening = listenOn(listener->acceptor, port_); !listening.ok()) return listening;
  error_code ec;
  auto local = listener->acceptor.local_endpoint(ec);
  listener->address = (local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string()) +
                      ":" + std::to_string(local.port());
  listeningPort_.store(local.port());

  // The promise lives in the completion handler, so the loop's thread never
  // touches this frame after Start has been released.
  auto ended = std::make_shared<std::promise<void>>();
  auto loopEnded = ended->get_future();
  asio::co_spawn(loop, acceptLoop(*this, listener), [ended](std::exception_ptr) { ended->set_value(); });
  {
    // The closer: the acceptor belongs to its loop, so it is closed there.
    std::stop_callback closer(stop, [listener] {
      asio::post(listener->acceptor.get_executor(), [listener] {
        error_code ignored;
        listener->acceptor.close(ignored);
        listener->backoff.cancel();
      });
    });
    loopEnded.wait();
  }
  listeningPort_.store(0);
  return {};
}

}  // namespace portlark::balancer
