// The clean-up stack alone: its actions run once, in order, whoever asks.
#include "container/cleanup_stack.h"

#include "support/container_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace portlark::container {
namespace {

using testing::Eventually;
using testing::Gate;

// The fatal path and an interrupt may both ask for the clean-up: it runs
// once, and whoever asks while it runs returns only when it is done.
TEST(CleanupStackTest, RunsOnceWhoeverAsksAndOthersWaitForIt) {
  CleanupStack stack;
  Gate release;
  std::atomic<int> firstRuns{0}, secondRuns{0};
  std::atomic<bool> secondDone{false};
  stack.Push([&] {
    ++firstRuns;
    release.Wait();
  });
  stack.Push([&] {
    ++secondRuns;
    secondDone = true;
  });

  std::vector<std::future<bool>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      stack.Run();
      return secondDone.load();  // what each caller sees when Run() returns
    }));
  }
  ASSERT_TRUE(Eventually([&] { return firstRuns == 1; }));
  for (auto& c : callers) EXPECT_EQ(c.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.Open();
  for (auto& c : callers) {
    ASSERT_EQ(c.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(c.get());
  }
  stack.Run();
  EXPECT_EQ(firstRuns, 1);
  EXPECT_EQ(secondRuns, 1);
}

}  // namespace
}  // namespace portlark::container
