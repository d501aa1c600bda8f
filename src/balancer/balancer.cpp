#include "balancer/balancer.h"

#include "balancer/accept_plan.h"
#include "balancer/budget.h"
#include "balancer/free_memory.h"
#include "balancer/handle.h"
#include "balancer/listen.h"
#include "balancer/update_service.h"
#include "util/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Accepting again at once after running out of descriptors or buffers would
// only spin; waiting too long would leave clients queued for nothing.
// Connections accepted before the loop lets its other work run.
constexpr int kAcceptsInARow = 16;
// A list that has lost at least this many endpoints, and half its length,
// since memory was last given back gives back the pages of their nodes.
constexpr size_t kShrinkBeforeTrim = 4096;

struct Listener;

// Another loop's listening socket as this loop watches it (accept_plan.h):
// a descriptor of its own for the same socket, in this loop's reactor.
struct Watched {
  Watched(asio::io_context& ctx, const Listener* of) : acceptor(ctx), timer(ctx), owner(of) {}

  tcp::acceptor acceptor;
  asio::steady_timer timer;
  // The group holds every listener until all its loops have ended.
  const Listener* owner;
  NeighbourWatch watch;
};

// One listening socket and the loop that accepts on it, with the sockets of
// other loops that this loop watches.
struct Listener {
  explicit Listener(asio::io_context& ctx) : acceptor(ctx), backoff(ctx) {}

  // On the acceptor's loop.
  void close() {
    error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
    for (const auto& w : watched) {
      w->acceptor.close(ignored);
      w->timer.cancel();
    }
  }

  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  // Connections this loop has taken from its own socket; neighbours read it
  // to tell a loop that keeps up from one that has stalled.
  std::atomic<uint64_t> taken{0};
  std::vector<std::shared_ptr<Watched>> watched;  // set before the loops start
};

// The listeners of the port, each accepting on its own loop. Start waits
// until every loop has ended.
struct Listeners {
  // Closes every listener on its own loop; safe from any thread.
  void closeAll() {
    for (const auto& l : all) {
      asio::post(l->acceptor.get_executor(), [l] { l->close(); });
    }
  }

  std::vector<std::shared_ptr<Listener>> all;
  std::string address;  // as accept failures name it: "[::]:8080"
  // One listener hands its connections out over the pool; one per loop
  // keeps each connection on the loop that accepted it.
  bool handOff = true;
  std::atomic<bool> endLogged{false};  // the failure that ends the loops is logged once
  std::atomic<size_t> running{0};
  std::promise<void> ended;  // set by the last loop to end
};

// Returns once a place of the pair budget may be free, or the listener is
// closed.
asio::awaitable<void> untilPlaceFree(const std::shared_ptr<Listener>& listener) {
  listener->backoff.expires_at(asio::steady_timer::time_point::max());
  PairBudget::Get().WakeWhenFree(listener.get(), [listener] {
    asio::post(listener->acceptor.get_executor(), [listener] { listener->backoff.cancel(); });
  });
  co_await listener->backoff.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Pipes an accepted connection to the endpoint the policy picks, on
// `executor`'s loop; with no endpoint, closes it.
void serveAccepted(Balancer& balancer, tcp::socket conn, PairBudget::Place place,
                   const asio::any_io_executor& executor) {
  std::optional<std::string> dest = balancer.NextDestination();
  if (!dest) {
    util::Log("No endpoints");
    error_code closeEc;
    conn.close(closeEc);
    if (closeEc) util::Log(closeEc.message());
    return;
  }
  asio::co_spawn(executor, handleConn(std::move(conn), std::move(*dest), std::move(place)), asio::detached);
}

// Failures after which the listener can never accept again. Everything else
// (out of descriptors, buffers or memory, a connection aborted in the
// queue, a firewall's refusal) passes.
asio::awaitable<void> acceptLoop(Balancer& balancer, std::shared_ptr<Listeners> group,
                                 std::shared_ptr<Listener> listener) {
  std::chrono::milliseconds backoff{0};
  int acceptedInARow = 0;
  for (;;) {
    // Accepting straight away what is already queued saves a trip through
    // epoll; the loop's pairs get their turn now and then.
    if (acceptedInARow == kAcceptsInARow) {
      acceptedInARow = 0;
      co_await asio::post(listener->acceptor.get_executor(), asio::use_awaitable);
    }
    auto executor = group->handOff ? balancer.Pool().NextExecutor() : listener->acceptor.get_executor();
    error_code ec;
    tcp::socket conn(executor);
    PairBudget::Place place;
    if (!listener->acceptor.is_open()) {
      ec = asio::error::operation_aborted;  // closed while this loop was elsewhere
    } else if (place = PairBudget::Get().TryTake(); !place) {
      // Every place is taken: new clients wait in the listen queue, where
      // they cost no descriptor, until a pair closes.
      acceptedInARow = 0;
      co_await untilPlaceFree(listener);
      continue;
    } else {
      conn = AcceptWaiting(listener->acceptor, executor, ec);
    }
    if (ec == asio::error::would_block) {
      acceptedInARow = 0;
      // No place is held while the queue is empty: it would be lost to the
      // loops that have clients waiting.
      place = {};
      ec = co_await WaitForConnection(listener->acceptor, conn);
      if (!ec && !conn.is_open()) continue;
      if (!ec) place = PairBudget::Get().Take();  // the wait itself accepted it
    }
    if (ec) {
      if (AcceptCannotGoOn(ec)) {
        // The port's listeners end together: the first to end closes the
        // others, whose accepts then fail the same way.
        if (!group->endLogged.exchange(true)) {
          util::Log("accept tcp " + group->address + ": " + ec.message());
          group->closeAll();
        }
        break;
      }
      util::Log("accept tcp " + group->address + ": " + ec.message());
      backoff = backoff.count() == 0 ? kFirstAcceptBackoff : std::min(backoff * 2, kLongestAcceptBackoff);
      if (!listener->acceptor.is_open()) continue;  // stopped meanwhile: the next accept ends the loop
      listener->backoff.expires_after(backoff);
      co_await listener->backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    ++acceptedInARow;
    listener->taken.fetch_add(1, std::memory_order_relaxed);
    serveAccepted(balancer, std::move(conn), std::move(place), executor);
  }
}

// Takes connections from another loop's socket when they wait there and
// that loop takes none (accept_plan.h). Failures of the socket are the
// owning loop's to log and survive; here they only end a turn, and closing
// the watch ends the loop.
asio::awaitable<void> watchLoop(Balancer& balancer, std::shared_ptr<Listener> self, std::shared_ptr<Watched> w) {
  auto executor = self->acceptor.get_executor();
  auto takenByOwner = [&] { return w->owner->taken.load(std::memory_order_relaxed); };
  for (;;) {
    if (w->watch.Pause().count() > 0) {
      w->timer.expires_after(w->watch.Pause());
      co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!w->acceptor.is_open()) co_return;
    auto [ec] = co_await w->acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || !w->acceptor.is_open()) co_return;
    w->timer.expires_after(w->watch.Noticed(takenByOwner()));
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!w->acceptor.is_open()) co_return;
    if (!w->watch.TakeNow(takenByOwner())) continue;
    for (int i = 0; i < kAcceptsInARow; ++i) {
      PairBudget::Place place = PairBudget::Get().TryTake();
      if (!place) break;  // the owning loop waits for a place and takes them then
      error_code acceptEc;
      tcp::socket conn = AcceptWaiting(w->acceptor, executor, acceptEc);
      if (acceptEc) break;  // none left, or a failure the owning loop reports
      serveAccepted(balancer, std::move(conn), std::move(place), executor);
    }
  }
}

// Every loop of the pool once, in the pool's order from wherever it is now.
std::vector<asio::io_context*> eachLoop(util::IoPool& pool) {
  std::vector<asio::io_context*> loops;
  // Other threads may take loops meanwhile, so a turn can skip one; the
  // bound only guards against a pool that is never whole.
  for (size_t i = 0; loops.size() < pool.Size() && i < 4 * pool.Size(); ++i) {
    asio::io_context* next = &pool.Next();
    if (std::find(loops.begin(), loops.end(), next) == loops.end()) loops.push_back(next);
  }
  return loops;
}

}  // namespace

std::unique_ptr<Balancer> Balancer::New(util::Int port, Endpoints endpoints, std::string_view policy) {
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

Balancer::Balancer(util::Int port, Endpoints endpoints, std::unique_ptr<Policy> policy)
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

std::optional<std::string> Balancer::NextDestination() {
  std::shared_lock lock(lock_);
  if (endpoints_.empty()) return std::nullopt;
  return policy_->Select(endpoints_).Addr();
}

template <typename Change>
void Balancer::changeEndpoints(Change&& change) {
  std::lock_guard serial(changes_);
  {
    Endpoints next = endpoints_;  // shares every node with the current list
    change(next);                 // copies only the nodes on the changed path
    {
      std::unique_lock lock(lock_);
      std::swap(endpoints_, next);
    }
    // `next` now holds the previous list; the nodes only it held go here,
    // outside the readers' lock.
  }
  size_t len = endpoints_.Len();
  longestSinceTrim_ = std::max(longestSinceTrim_, len);
  if (longestSinceTrim_ - len >= kShrinkBeforeTrim && len < longestSinceTrim_ / 2) {
    ReturnFreeMemory();
    longestSinceTrim_ = len;
  }
}

void Balancer::AddEndpoint(const Endpoint& ep) {
  changeEndpoints([&](Endpoints& list) { list.Add(ep); });
}

void Balancer::DeleteEndpoint(std::string_view id) {
  changeEndpoints([&](Endpoints& list) { list.Delete(id); });
}

util::Status Balancer::Start(std::stop_token stop) {
  auto group = std::make_shared<Listeners>();
  std::vector<asio::io_context*> loops = eachLoop(*pool_);
  loops.resize(std::min(loops.size(), ListenersFor(loops.size())));
  std::vector<tcp::acceptor*> acceptors;
  for (auto* loop : loops) {
    group->all.push_back(std::make_shared<Listener>(*loop));
    acceptors.push_back(&group->all.back()->acceptor);
  }
  auto listening = ListenOn(acceptors, port_);
  if (!listening.ok()) return listening.error();
  group->all.resize(*listening);
  group->handOff = group->all.size() == 1;

  // Each loop watches a few others' sockets. A watch that cannot be set up
  // (out of descriptors) only leaves that socket to fewer loops.
  size_t watches = 0;
  if (!group->handOff) {
    for (size_t i = 0; i < group->all.size(); ++i) {
      Listener& self = *group->all[i];
      for (size_t j : NeighboursOf(i, group->all.size())) {
        auto w = std::make_shared<Watched>(*loops[i], group->all[j].get());
        if (WatchSameSocket(w->acceptor, group->all[j]->acceptor).ok()) {
          self.watched.push_back(std::move(w));
          ++watches;
        }
      }
    }
  }

  error_code ec;
  auto local = group->all.front()->acceptor.local_endpoint(ec);
  group->address = (local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string()) +
                   ":" + std::to_string(local.port());
  listeningPort_.store(local.port());
  // Counted now, with the listening sockets and every loop's own
  // descriptors open.
  PairBudget::Get().Fit();

  // The promise lives in the group, which the loops' completion handlers
  // hold, so no loop touches this frame after Start has been released.
  auto loopsEnded = group->ended.get_future();
  group->running.store(group->all.size() + watches);
  auto ended = [group](std::exception_ptr) {
    if (group->running.fetch_sub(1) == 1) group->ended.set_value();
  };
  for (const auto& listener : group->all) {
    asio::co_spawn(listener->acceptor.get_executor(), acceptLoop(*this, group, listener), ended);
    for (const auto& w : listener->watched) {
      asio::co_spawn(listener->acceptor.get_executor(), watchLoop(*this, listener, w), ended);
    }
  }
  {
    // The closer: each acceptor belongs to its loop, so it is closed there.
    std::stop_callback closer(stop, [group] { group->closeAll(); });
    loopsEnded.wait();
  }
  for (const auto& listener : group->all) PairBudget::Get().Forget(listener.get());
  util::Log("Connection is closed for port:", Port());
  listeningPort_.store(0);
  return {};
}

util::Status Balancer::ListenForEndpoints(util::Int port, std::stop_token stop) {
  return UpdateService(*this).Run(port, stop);
}

}  // namespace portlark::balancer
