// One loop of Asio's pool accepts and hands each connection to the next
// loop of the pool, where handleConn pipes it.

#include "forwarding/accept_policy.h"
#include "forwarding/accept_waiting.h"
#include "forwarding/budget.h"
#include "forwarding/handle.h"
#include "forwarding/listen.h"
#include "forwarding/loop_stats.h"
#include "forwarding/pair_end.h"
#include "forwarding/serve.h"
#include "util/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Connections accepted before the loop lets its other work run.
constexpr int kAcceptsInARow = 16;

struct Accepting {
  Accepting(DialChoice& c, util::IoPool& p, ProxyProtocol x, tcp::acceptor&& l, std::string a)
      : choice(c), pool(p), proxy(x), listener(std::move(l)), backoff(listener.get_executor()), address(std::move(a)) {}

  // On the listener's loop.
  void close() {
    error_code ignored;
    listener.close(ignored);
    backoff.cancel();
  }

  DialChoice& choice;
  util::IoPool& pool;  // the loops the pairs are spread over
  const ProxyProtocol proxy;
  tcp::acceptor listener;
  asio::steady_timer backoff;
  std::string address;  // as accept failures name it: "[::]:8080"
  std::promise<void> ended;
};

// Returns once a place of the pair budget may be free, or the listener is
// closed.
asio::awaitable<void> untilPlaceFree(const std::shared_ptr<Accepting>& a) {
  a->backoff.expires_at(asio::steady_timer::time_point::max());
  PairBudget::Get().WakeWhenFree(a.get(), [a] { asio::post(a->listener.get_executor(), [a] { a->backoff.cancel(); }); });
  co_await a->backoff.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Pipes an accepted connection to the endpoint the policy picks, on its own
// loop; with no endpoint, closes it.
void serveAccepted(DialChoice& choice, ProxyProtocol proxy, tcp::socket conn, PairBudget::Place place,
                   LoopStats& stats) {
  ++stats.Totals().accepted;
  std::optional<DialPick> first = choice.Next({});
  if (!first) {
    PairEnded(stats.Totals().ended, EndReason::kNoEndpoint);
    error_code closeEc;
    conn.close(closeEc);
    if (closeEc) util::Log(closeEc.message());
    return;
  }
  auto executor = conn.get_executor();
  asio::co_spawn(executor,
                 handleConn(std::move(conn), std::move(*first), std::move(place), choice, proxy),
                 asio::detached);
}

// Failures after which the listener can never accept again end the loop;
// everything else (out of descriptors, buffers or memory, a connection
// aborted in the queue, a firewall's refusal) passes.
asio::awaitable<void> acceptLoop(std::shared_ptr<Accepting> a) {
  AcceptPolicy policy;
  int acceptedInARow = 0;
  LoopStats& stats = LoopStats::Of(a->listener.get_executor());
  for (;;) {
    // Accepting straight away what is already queued saves a trip through
    // the reactor; the loop's pairs get their turn now and then.
    if (acceptedInARow == kAcceptsInARow) {
      acceptedInARow = 0;
      co_await asio::post(a->listener.get_executor(), asio::use_awaitable);
    }
    auto executor = a->pool.NextExecutor();
    error_code ec;
    tcp::socket conn(executor);
    PairBudget::Place place;
    if (!a->listener.is_open()) {
      ec = asio::error::operation_aborted;  // closed while this loop was elsewhere
    } else if (place = PairBudget::Get().TryTake(); !place) {
      // Every place is taken: new clients wait in the listen queue, where
      // they cost no descriptor, until a pair closes.
      acceptedInARow = 0;
      co_await untilPlaceFree(a);
      continue;
    } else {
      conn = AcceptWaiting(a->listener, executor, ec);
    }
    if (ec == asio::error::would_block) {
      acceptedInARow = 0;
      // No place is held while the queue is empty.
      place = {};
      ec = co_await WaitForConnection(a->listener, conn);
      if (!ec && !conn.is_open()) continue;
      if (!ec) place = PairBudget::Get().Take();  // the wait itself accepted it
    }
    if (ec) {
      const AcceptStep step = AcceptPolicy::StepAfter(ec);
      if (step == AcceptStep::kRetry) continue;  // the client's business, not ours
      util::Log("accept tcp " + a->address + ": " + ec.message());
      if (step == AcceptStep::kStop) break;
      const auto wait = policy.BackOff();
      if (!a->listener.is_open()) continue;  // stopped meanwhile: the next accept ends the loop
      a->backoff.expires_after(wait);
      co_await a->backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    policy.Accepted();
    ++acceptedInARow;
    serveAccepted(a->choice, a->proxy, std::move(conn), std::move(place), stats);
  }
}

class AsioPortServer final : public PortServer {
 public:
  AsioPortServer(DialChoice& choice, util::IoPool& pool) : choice_(choice), pool_(pool) {}

  util::Status Serve(tcp::acceptor listener, const std::string& address, ProxyProtocol proxy,
                     std::stop_token stop) override {
    auto a = std::make_shared<Accepting>(choice_, pool_, proxy, std::move(listener), address);
    // The promise lives in `a`, which the loop's completion handler holds,
    // so the loop touches nothing of this frame once it has ended.
    auto ended = a->ended.get_future();
    asio::co_spawn(a->listener.get_executor(), acceptLoop(a), [a](std::exception_ptr) { a->ended.set_value(); });
    {
      // The closer: the acceptor belongs to its loop, so it is closed there.
      std::stop_callback closer(stop, [a] { asio::post(a->listener.get_executor(), [a] { a->close(); }); });
      ended.wait();
    }
    PairBudget::Get().Forget(a.get());
    return {};
  }

  void WithStats(size_t i, std::function<void(LoopStats&)> work) override {
    asio::io_context& loop = pool_.At(i);
    asio::post(loop, [&loop, work = std::move(work)] { work(LoopStats::Of(loop)); });
  }

  size_t LoopCount() override { return pool_.Size(); }
  size_t PairsOnLoopForTesting(size_t) override { return 0; }
  // The pool hands out its loops in turn; `i` only counts the turns.
  void PostToLoopForTesting(size_t, std::function<void()> work) override {
    asio::post(pool_.Next(), std::move(work));
  }

 private:
  DialChoice& choice_;
  util::IoPool& pool_;
};

}  // namespace

std::unique_ptr<PortServer> PortServer::Make(DialChoice& choice, util::IoPool& pool) {
  return std::make_unique<AsioPortServer>(choice, pool);
}

}  // namespace portlark::balancer
