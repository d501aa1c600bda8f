// Loopback helpers for the balancer's tests: the test sockets made to play
// client and endpoint, a running balancer, a log capture and a wait.
#pragma once

#include "balancer/balancer.h"
#include "forwarding/serve.h"
#include "support/handles.h"
#include "support/sockets.h"
#include "update_service/metrics.h"
#include "util/log.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <boost/asio/detail/select_reactor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>
#include <memory>
#include <set>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace portlark::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener playing an endpoint.
class TestListener : public Listener {
 public:
  using Listener::Listener;
  // The endpoint that dials this listener.
  balancer::Endpoint Endpoint(std::string id) const { return {std::move(id), Host(), Port()}; }
};

// An endpoint that answers every connection with its greeting and closes
// it, on a thread of its own, until destroyed.
class GreetingEndpoint {
 public:
  explicit GreetingEndpoint(std::string greeting) : greeting_(std::move(greeting)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        Conn c = listener_.Accept(50ms);
        if (!c.valid()) continue;
        ++served_;
        c.SendAll(greeting_, 2s);
      }
    });
  }
  ~GreetingEndpoint() {
    stop_.store(true);
    thread_.join();
  }
  balancer::Endpoint Endpoint(std::string id) const { return {std::move(id), listener_.Host(), listener_.Port()}; }
  uint16_t Port() const { return listener_.Port(); }
  int Served() const { return served_.load(); }

 private:
  std::string greeting_;
  TestListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// Sockets this process holds open.
inline int SocketCount() { return static_cast<int>(OpenSockets().size()); }

// Makes every loop of `pool` ready for the work of a connection pair, so
// that counting sockets and handles before and after a pair counts the
// pair's alone. On Windows a loop makes its reactor (a thread, and the pair
// of sockets it wakes itself with) on its first wait to write, and the
// thread and waitable timer behind its timers on its first timer; elsewhere
// the first happened with the loop's first socket and the second costs no
// descriptor.
inline void ReadyEveryLoop(util::IoPool& pool) {
#if defined(_WIN32)
  // The accept loop takes turns of the pool as well, so a single round may
  // see one loop twice and miss another: go round until each was seen.
  std::set<boost::asio::io_context*> ready;
  for (size_t turn = 0; ready.size() < pool.Size() && turn < 100 * pool.Size(); ++turn) {
    boost::asio::io_context& loop = pool.Next();
    if (!ready.insert(&loop).second) continue;
    boost::asio::use_service<boost::asio::detail::select_reactor>(loop);
    auto timer = std::make_shared<boost::asio::steady_timer>(loop, 1ms);
    auto fired = std::make_shared<std::promise<void>>();
    timer->async_wait([timer, fired](const boost::system::error_code&) { fired->set_value(); });
    ASSERT_EQ(fired->get_future().wait_for(kIoTimeout), std::future_status::ready) << "a loop of the pool is stuck";
  }
  ASSERT_EQ(ready.size(), pool.Size()) << "loops of the pool never came round";
#else
  static_cast<void>(pool);
#endif
}

// Sends `ping` from the client, expects it at `backend`, answers, expects
// the answer at the client.
inline void ExpectPiped(Conn& client, Conn& backend, const std::string& ping) {
  ASSERT_TRUE(client.SendAll(ping));
  EXPECT_EQ(backend.Read(ping.size()), ping);
  ASSERT_TRUE(backend.SendAll("re:" + ping));
  EXPECT_EQ(client.Read(ping.size() + 3), "re:" + ping);
}

// Collects log lines, without their time stamps, while it lives.
class LogCapture {
 public:
  LogCapture() {
    util::SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // "YYYY/MM/DD HH:MM:SS " and the final newline are the logger's.
      std::string text(line.substr(line.size() >= 20 ? 20 : 0));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      lines_.push_back(std::move(text));
    });
  }
  ~LogCapture() { util::SetLogSinkForTesting({}); }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(const std::function<bool(const std::string&)>& match) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += match(l) ? 1 : 0;
    return n;
  }
  size_t CountExact(const std::string& text) const {
    return Count([&](const std::string& l) { return l == text; });
  }
  // Waits until `n` lines match; false on timeout.
  bool WaitFor(const std::function<bool(const std::string&)>& match, size_t n = 1,
               std::chrono::milliseconds timeout = kIoTimeout) const {
    auto deadline = Clock::now() + timeout;
    while (Count(match) < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool WaitForExact(const std::string& text, size_t n = 1, std::chrono::milliseconds timeout = kIoTimeout) const {
    return WaitFor([&](const std::string& l) { return l == text; }, n, timeout);
  }
  std::string Dump() const {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Holds loops of the balancer busy until released (the balancer's
// PortServer, serve.h).
class BlockedLoops {
 public:
  BlockedLoops(balancer::Balancer& b, const std::vector<size_t>& loops) : released_(release_.get_future().share()) {
    for (size_t i : loops) {
      auto blocking = std::make_shared<std::promise<void>>();
      started_.push_back(blocking->get_future());
      b.Server().PostToLoopForTesting(i, [blocking, released = released_] {
        blocking->set_value();
        released.wait();
      });
    }
    for (auto& s : started_) s.wait();
  }
  ~BlockedLoops() { Release(); }
  void Release() {
    if (!releasedOnce_) release_.set_value();
    releasedOnce_ = true;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::vector<std::future<void>> started_;
  bool releasedOnce_ = false;
};

// A balancer whose Start runs on a thread of its own.
class RunningBalancer {
 public:
  explicit RunningBalancer(balancer::Endpoints endpoints, const std::string& policy = "random", int64_t port = 0,
                           balancer::ProxyProtocol proxy = balancer::ProxyProtocol::kOff)
      : balancer_(balancer::Balancer::New(port, std::move(endpoints), policy)) {
    balancer_->SetProxyProtocol(proxy);
    thread_ = std::thread([this] {
      result_ = balancer_->Start(stop_.get_token());
      done_.store(true);
    });
    auto deadline = Clock::now() + kIoTimeout;
    while (balancer_->ListeningPort() == 0 && !done_.load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  ~RunningBalancer() { static_cast<void>(Stop()); }
  RunningBalancer(const RunningBalancer&) = delete;
  RunningBalancer& operator=(const RunningBalancer&) = delete;

  balancer::Balancer* operator->() { return balancer_.get(); }
  uint16_t Port() const { return static_cast<uint16_t>(balancer_->ListeningPort()); }
  bool Listening() const { return balancer_->ListeningPort() != 0; }
  bool Done() const { return done_.load(); }

  // Requests the stop and waits for Start to return; its result.
  util::Status Stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::unique_ptr<balancer::Balancer> balancer_;
  std::stop_source stop_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  util::Status result_;
};

// The balancer's figures now, as its metrics page would show them (every
// endpoint named); nullopt when they did not come within the time.
inline std::optional<balancer::MetricsSnapshot> GatherNow(balancer::Balancer& b) {
  auto got = std::make_shared<std::promise<balancer::MetricsSnapshot>>();
  auto future = got->get_future();
  balancer::GatherMetrics(b, b.Server(), b.Pool().NextExecutor(), static_cast<size_t>(-1),
                          [got](balancer::MetricsSnapshot m) { got->set_value(std::move(m)); });
  if (future.wait_for(kIoTimeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Polls `pred` until it holds or the time is up; its last value.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kIoTimeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace portlark::testing
