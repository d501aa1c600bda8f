// The Linux event loop on its own: work posted from other threads, deferred
// turns, timers, and registrations given up while news of them is pending.
#include "forwarding/event_loop.h"

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace portlark::balancer {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<EventLoop> startLoop() {
  auto loop = EventLoop::Start();
  EXPECT_TRUE(loop.ok()) << loop.error().Message();
  return loop.ok() ? std::move(*loop) : nullptr;
}

// Runs `work` on the loop and waits for it.
template <class F>
void onLoop(EventLoop& loop, F&& work) {
  std::promise<void> done;
  loop.Post([&] {
    work();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

// Records what reaches it, on the loop's thread.
class Recorder final : public Watcher {
 public:
  void OnEvents(uint32_t events, uint32_t tag) override {
    std::lock_guard lock(mu);
    seen.push_back("events " + std::to_string(tag) + ((events & EPOLLIN) ? " in" : ""));
  }
  void OnTurn(uint32_t tag) override {
    std::lock_guard lock(mu);
    seen.push_back("turn " + std::to_string(tag));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

  std::mutex mu;
  std::vector<std::string> seen;
};

TEST(EventLoop, WorkPostedFromManyThreadsRunsOnTheLoopInEachThreadsOrder) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<int>> got(kThreads);
  std::atomic<int> offLoop{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop->Post([&, t, i] {
          if (!loop->InLoop()) offLoop.fetch_add(1);
          got[t].push_back(i);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  onLoop(*loop, [] {});
  EXPECT_EQ(offLoop.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    ASSERT_EQ(got[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(got[t][i], i);
  }
}

TEST(EventLoop, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  std::mutex mu;
  std::vector<int> fired;
  std::promise<void> last;
  onLoop(*loop, [&] {
    auto record = [&](int n) {
      std::lock_guard lock(mu);
      fired.push_back(n);
    };
    loop->After(60ms, [&, record] {
      record(3);
      last.set_value();
    });
    loop->After(20ms, [record] { record(1); });
    auto cancelled = loop->After(30ms, [record] { record(99); });
    loop->After(40ms, [record] { record(2); });
    loop->Cancel(cancelled);
  });
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

// A slot given up and taken again gets a new generation: the old token
// finds nothing, and readiness registered under it is not the new
// watcher's, nor is a turn deferred for it.
TEST(EventLoop, NewsOfAGivenUpRegistrationReachesNobody) {
  auto loop = startLoop();
  ASSERT_TRUE(loop);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  Recorder old, fresh;
  EventLoop::Token oldToken = 0, freshToken = 0;
  onLoop(*loop, [&] {
    oldToken = loop->Register(&old, false);
    ASSERT_TRUE(loop->Add(fds[0], EPOLLIN | EPOLLET, oldToken, 1).ok());
    loop->Defer(oldToken, 0);
    loop->Unregister(oldToken);
    freshToken = loop->Register(&fresh, false);  // the same slot, taken again
    EXPECT_EQ(static_cast<uint32_t>(freshToken), static_cast<uint32_t>(oldToken));
    EXPECT_NE(freshToken, oldToken);
    EXPECT_EQ(loop->Find(oldToken), nullptr);
    EXPECT_EQ(loop->Find(freshToken), &fresh);
  });
  ASSERT_EQ(::write(fds[1], "x", 1), 1);  // readiness under the old registration
  onLoop(*loop, [] {});
  onLoop(*loop, [] {});
  EXPECT_TRUE(old.Seen().empty());
  EXPECT_TRUE(fresh.Seen().empty());

  // A descriptor added under the new token is reported to it, and a turn
  // deferred meanwhile comes after the readiness of the loop's next wait.
  int other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, other), 0);
  ASSERT_EQ(::write(other[1], "y", 1), 1);
  onLoop(*loop, [&] {
    loop->Defer(freshToken, 1);
    ASSERT_TRUE(loop->Add(other[0], EPOLLIN | EPOLLET, freshToken, 0).ok());
  });
  EXPECT_TRUE([&] {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (fresh.Seen().size() >= 2) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }());
  EXPECT_EQ(fresh.Seen(), (std::vector<std::string>{"events 0 in", "turn 1"}));
  onLoop(*loop, [&] { loop->Unregister(freshToken); });
  for (int fd : {fds[0], fds[1], other[0], other[1]}) ::close(fd);
}

// An owned watcher still registered when the loop goes is ended on the
// loop's own thread; one that is not owned is left alone.
TEST(EventLoop, OwnedWatchersEndWithTheLoop) {
  struct Owned final : Watcher {
    explicit Owned(std::atomic<int>& e, std::thread::id& on) : ended(e), endedOn(on) {}
    void OnEvents(uint32_t, uint32_t) override {}
    void OnTurn(uint32_t) override {}
    void Abandon() override {
      endedOn = std::this_thread::get_id();
      ended.fetch_add(1);
      delete this;
    }
    std::atomic<int>& ended;
    std::thread::id& endedOn;
  };
  std::atomic<int> ended{0};
  std::thread::id endedOn, loopThread;
  Recorder notOwned;
  {
    auto loop = startLoop();
    ASSERT_TRUE(loop);
    onLoop(*loop, [&] {
      loopThread = std::this_thread::get_id();
      loop->Register(new Owned(ended, endedOn), true);
      loop->Register(new Owned(ended, endedOn), true);
      loop->Register(&notOwned, false);
    });
  }
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(endedOn, loopThread);
}

TEST(EventLoops, OnePerCoreThisProcessMayUse) {
  cpu_set_t cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  EventLoops loops;
  EXPECT_TRUE(loops.Failure().empty()) << loops.Failure();
  EXPECT_EQ(loops.Size(), static_cast<size_t>(CPU_COUNT(&cpus)));
}

}  // namespace
}  // namespace portlark::balancer
