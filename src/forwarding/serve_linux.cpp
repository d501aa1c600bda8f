// The port's one listening socket is watched by every event loop with
// EPOLLEXCLUSIVE: the system wakes one loop that is waiting for each new
// connection, and passes over loops that are busy or descheduled, so no
// connection waits for one loop while another idles (as one socket per loop
// with SO_REUSEPORT would make it, since the system hashes each connection
// to one of them). The socket is watched level-triggered, so connections a
// woken loop leaves in the queue are reported again.
//
// The system offers each connection to the waiting loops in the order they
// began to watch, so an idle first loop would take every connection of a
// burst, and the long flows among them would share one core. A loop that
// holds more pairs than its share therefore moves to the back of that order
// once it has taken one (stepBack, by the rule of loop_share.h): the one
// place that decides which connections a loop takes.

#include "forwarding/accept_policy.h"
#include "forwarding/budget.h"
#include "forwarding/event_loop.h"
#include "forwarding/listen.h"
#include "forwarding/loop_pair.h"
#include "forwarding/loop_share.h"
#include "forwarding/loop_stats.h"
#include "forwarding/pair_end.h"
#include "forwarding/serve.h"
#include "util/log.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Connections a woken loop takes before it turns to its pairs again; those
// left are reported again at the next wait, to this loop or another. One
// spends no accept on finding the queue empty and piles no burst onto the
// loop that happened to wake first (taking four measured no better).
constexpr int kAcceptsPerWake = 1;

error_code errorOf(int err) { return error_code(err, boost::system::system_category()); }

struct Group;

// One loop's watch on the shared listening socket. On that loop's thread,
// except where said.
class LoopAcceptor final : public Watcher {
 public:
  LoopAcceptor(Group& group, EventLoop& loop, size_t index) : group_(group), loop_(loop), index_(index) {}

  void Begin();
  // Stops watching for good; the last loop to end lets Serve return.
  void End();

  void OnEvents(uint32_t, uint32_t) override { takeWaiting(); }
  void OnTurn(uint32_t) override {}

 private:
  void takeWaiting();
  void listen();
  void stopListening();
  void backOff();
  void waitForPlace();
  void stepBack();

  Group& group_;
  EventLoop& loop_;
  const size_t index_;
  EventLoop::Token token_ = 0;
  bool listening_ = false;
  bool ended_ = false;
  std::optional<EventLoop::TimerKey> retry_;
  AcceptPolicy policy_;
};

struct Group : std::enable_shared_from_this<Group> {
  Group(DialChoice& c, util::IoPool& p, ProxyProtocol x, EventLoops& l, int fd, std::string a)
      : choice(c), pool(p), proxy(x), loops(l), listenerFd(fd), address(std::move(a)) {}

  // From any thread: ends every loop's watch, logging `why` once.
  void EndAll(const error_code& why) {
    if (endLogged.exchange(true)) return;
    util::Log("accept tcp " + address + ": " + why.message());
    auto self = shared_from_this();
    for (size_t i = 0; i < acceptors.size(); ++i) loops.At(i).Post([self, i] { self->acceptors[i]->End(); });
  }

  // From any thread: runs `work` on loop `i` with its acceptor, while the
  // group lasts.
  void OnLoop(size_t i, void (LoopAcceptor::*work)()) {
    auto self = shared_from_this();
    loops.At(i).Post([self, i, work] { (self->acceptors[i].get()->*work)(); });
  }

  DialChoice& choice;
  util::IoPool& pool;  // where the pairs' name lookups run
  const ProxyProtocol proxy;
  EventLoops& loops;
  const int listenerFd;
  const std::string address;  // as accept failures name it: "[::]:8080"
  std::vector<std::unique_ptr<LoopAcceptor>> acceptors;  // one per loop, set before any loop runs them
  std::atomic<bool> endLogged{false};
  std::atomic<size_t> running{0};
  std::promise<void> ended;  // set by the last loop to end
};

void LoopAcceptor::Begin() {
  token_ = loop_.Register(this, false);
  listen();
}

void LoopAcceptor::End() {
  if (ended_) return;
  ended_ = true;
  stopListening();
  if (retry_) loop_.Cancel(*retry_);
  retry_.reset();
  PairBudget::Get().Forget(this);
  loop_.Unregister(token_);
  if (group_.running.fetch_sub(1) == 1) group_.ended.set_value();
}

void LoopAcceptor::listen() {
  if (ended_ || listening_) return;
  if (auto added = loop_.Add(group_.listenerFd, EPOLLIN | EPOLLEXCLUSIVE, token_, 0); !added.ok()) {
    util::Log("accept tcp " + group_.address + ": " + added.error().Message());
    backOff();
    return;
  }
  listening_ = true;
}

void LoopAcceptor::stopListening() {
  if (!listening_) return;
  loop_.Remove(group_.listenerFd);
  listening_ = false;
}

// Failures that may pass (out of descriptors, buffers or memory) leave the
// queue to the other loops for a while that doubles while they last.
void LoopAcceptor::backOff() {
  stopListening();
  retry_ = loop_.After(policy_.BackOff(), [this] {
    retry_.reset();
    listen();
  });
}

// Every place is taken: new clients wait in the listen queue, where they
// cost no descriptor, until a pair closes.
void LoopAcceptor::waitForPlace() {
  stopListening();
  Group& group = group_;
  size_t i = index_;
  PairBudget::Get().WakeWhenFree(this, [g = group.shared_from_this(), i] { g->OnLoop(i, &LoopAcceptor::listen); });
}

void LoopAcceptor::takeWaiting() {
  for (int taken = 0; taken < kAcceptsPerWake && listening_; ++taken) {
    PairBudget::Place place = PairBudget::Get().TryTake();
    if (!place) {
      waitForPlace();
      return;
    }
    int fd = ::accept4(group_.listenerFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN) return;  // another loop took it
      error_code ec = errorOf(err);
      switch (AcceptPolicy::StepAfter(ec)) {
        case AcceptStep::kRetry: continue;  // the client's business, not ours
        case AcceptStep::kStop: group_.EndAll(ec); return;
        case AcceptStep::kBackOff: break;
      }
      util::Log("accept tcp " + group_.address + ": " + ec.message());
      backOff();
      return;
    }
    policy_.Accepted();
    TotalCounts& counts = LoopStats::ThisThread().Totals();
    ++counts.accepted;
    std::optional<DialPick> first = group_.choice.Next({});
    if (!first) {
      PairEnded(counts.ended, EndReason::kNoEndpoint);
      if (::close(fd) != 0) util::Log(errorOf(errno).message());
      continue;
    }
    PipeOnLoop(loop_, fd, std::move(*first), std::move(place), group_.pool.NextExecutor(), group_.choice, group_.proxy);
    stepBack();
  }
}

// The counts are a moment's figures of the other loops, which is all the
// deal needs (OverShare says when a loop steps back).
void LoopAcceptor::stepBack() {
  if (!listening_) return;
  size_t mine = loop_.OwnedWatchers();
  size_t fewest = mine, total = 0;
  for (size_t i = 0; i < group_.loops.Size(); ++i) {
    size_t n = i == index_ ? mine : group_.loops.At(i).OwnedWatchers();
    fewest = std::min(fewest, n);
    total += n;
  }
  if (!OverShare(mine, fewest, total, group_.loops.Size())) return;
  stopListening();
  listen();
}

class LoopPortServer final : public PortServer {
 public:
  LoopPortServer(DialChoice& choice, util::IoPool& pool) : choice_(choice), pool_(pool) {}

  util::Status Serve(tcp::acceptor listener, const std::string& address, ProxyProtocol proxy,
                     std::stop_token stop) override {
    if (loops_.Size() == 0) return util::Error("event loop: " + loops_.Failure());
    // Out of Asio's reactor, which would otherwise wake for it too.
    error_code ec;
    int fd = listener.release(ec);
    if (ec) return util::Error("listen tcp " + address + ": " + ec.message(), ec);

    auto group = std::make_shared<Group>(choice_, pool_, proxy, loops_, fd, address);
    for (size_t i = 0; i < loops_.Size(); ++i) {
      group->acceptors.push_back(std::make_unique<LoopAcceptor>(*group, loops_.At(i), i));
    }
    group->running.store(loops_.Size());
    auto ended = group->ended.get_future();
    for (size_t i = 0; i < loops_.Size(); ++i) group->OnLoop(i, &LoopAcceptor::Begin);
    {
      std::stop_callback closer(stop, [group] { group->EndAll(asio::error::operation_aborted); });
      ended.wait();
    }
    // No loop watches the socket any more; closing it resets the clients
    // still queued.
    ::close(fd);
    return {};
  }

  void WithStats(size_t i, std::function<void(LoopStats&)> work) override {
    loops_.At(i).Post([work = std::move(work)] { work(LoopStats::ThisThread()); });
  }

  size_t LoopCount() override { return loops_.Size(); }
  size_t PairsOnLoopForTesting(size_t i) override { return loops_.At(i).OwnedWatchers(); }
  void PostToLoopForTesting(size_t i, std::function<void()> work) override { loops_.At(i).Post(std::move(work)); }

 private:
  DialChoice& choice_;
  util::IoPool& pool_;
  EventLoops loops_;
};

}  // namespace

std::unique_ptr<PortServer> PortServer::Make(DialChoice& choice, util::IoPool& pool) {
  return std::make_unique<LoopPortServer>(choice, pool);
}

}  // namespace portlark::balancer
