// The per-container send queues alone: order within a key, no waiting across
// keys, and what Stop() drops.
#include "container/send_queues.h"

#include "support/container_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace portlark::container {
namespace {

using testing::Eventually;
using testing::Gate;

TEST(SendQueuesTest, OneKeyInOrderOthersAlongside) {
  SendQueues queues(2);
  Gate held;
  std::mutex lock;
  std::vector<std::string> ran;
  auto record = [&](std::string what) {
    std::lock_guard hold(lock);
    ran.push_back(std::move(what));
  };
  queues.Push("a", [&] {
    held.Wait();
    record("a1");
  });
  for (int i = 2; i <= 5; ++i) queues.Push("a", [&, i] { record("a" + std::to_string(i)); });
  queues.Push("b", [&] { record("b1"); });
  queues.Push("b", [&] { record("b2"); });
  // b's work goes on while a's first task is held; a's later ones wait for it.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard hold(lock);
    return ran.size() == 2;
  }));
  {
    std::lock_guard hold(lock);
    EXPECT_EQ(ran, (std::vector<std::string>{"b1", "b2"}));
  }
  held.Open();
  queues.Drain();
  std::lock_guard hold(lock);
  EXPECT_EQ(ran, (std::vector<std::string>{"b1", "b2", "a1", "a2", "a3", "a4", "a5"}));
}

TEST(SendQueuesTest, StopDropsWhatWaitsAndLetsTheRunningTaskFinish) {
  SendQueues queues(1);
  Gate held;
  std::atomic<bool> started{false}, finished{false}, later{false};
  queues.Push("a", [&] {
    started = true;
    held.Wait();
    finished = true;
  });
  queues.Push("a", [&] { later = true; });
  queues.Push("b", [&] { later = true; });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.Open();
  });
  queues.Stop();
  opener.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(later);
  queues.Push("c", [&] { later = true; });
  queues.Stop();
  EXPECT_FALSE(later);
}

// A key is pending from its push until its last task has finished, and
// other keys are not.
TEST(SendQueuesTest, KeyIsPendingWhileItsTasksWaitOrRun) {
  SendQueues queues(1);
  Gate first, second;
  std::atomic<bool> started{false};
  EXPECT_FALSE(queues.Pending("a"));
  queues.Push("a", [&] {
    started = true;
    first.Wait();
  });
  queues.Push("a", [&] { second.Wait(); });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  EXPECT_TRUE(queues.Pending("a"));   // one running, one queued
  EXPECT_FALSE(queues.Pending("b"));
  first.Open();
  EXPECT_TRUE(queues.Pending("a"));   // the second is held
  second.Open();
  queues.Drain();
  EXPECT_FALSE(queues.Pending("a"));
}

}  // namespace
}  // namespace portlark::container
