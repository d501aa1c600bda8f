// A run's states alone: what the stop says and leaves to the clean-up's
// result as set-up is or is not in progress, that it waits for set-up to be
// over, and what a cut create and the tear-down's report change.
#include "container/lifecycle.h"

#include "support/captured_log.h"
#include "support/container_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace portlark::container {
namespace {

using testing::CapturedLog;
using testing::Eventually;

constexpr std::chrono::milliseconds kBudget{4000};

TEST(LifecycleTest, StopSaysWhatSetUpsCutRequestMayLeave) {
  struct Case {
    const char* name;
    bool setUpInProgress;
    bool closing;
    bool changing;  // what the cut gives: a request that makes something was cut
    std::vector<std::string> lines;
    bool clean;
  };
  const Case cases[] = {
      {"set-up cut in a create", true, false, true,
       {"Interrupted: the request that set-up was waiting for was cut short; what it was making may be left on the "
        "Docker host until the next run."},
       false},
      {"set-up cut in a read", true, false, false, {}, true},
      {"console closing during a create", true, true, true,
       {"Cleanup ran out of time: the request that set-up was waiting for was cut short; what it was making may be "
        "left on the Docker host."},
       false},
      {"console closing during a read", true, true, false,
       {"Cleanup ran out of time: the request that set-up was waiting for was cut short."}, true},
      // The monitor's requests are cut too, but they make nothing set-up
      // would have to say.
      {"after set-up", false, true, true, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    Lifecycle state(kBudget);
    state.SetUpStarted();
    if (!c.setUpInProgress) state.SetUpEnded(true);
    // Set-up sees the stop at its next step and ends.
    std::atomic<bool> ended{false};
    std::thread setUp([&] {
      if (!c.setUpInProgress) return;
      EXPECT_TRUE(Eventually([&] { return state.Stopping(); }));
      ended = true;
      state.SetUpEnded(false);
    });
    std::optional<bool> told;
    const auto before = std::chrono::steady_clock::now();
    state.Stop(c.closing, [&](bool inProgress) {
      told = inProgress;
      return c.changing;
    });
    setUp.join();
    EXPECT_EQ(told, c.setUpInProgress);
    EXPECT_TRUE(!c.setUpInProgress || ended) << "the stop returned before set-up was over";
    EXPECT_EQ(log.Lines(), c.lines);
    EXPECT_EQ(state.Clean(), c.clean);
    EXPECT_TRUE(state.Stopping());
    EXPECT_EQ(state.SetUpSucceeded(), !c.setUpInProgress);
    EXPECT_GE(state.Deadline(), before + kBudget);
    EXPECT_LE(state.Deadline(), std::chrono::steady_clock::now() + kBudget);
  }
}

// The first stop sets the deadline; the fatal path's clean-up after it
// keeps it.
TEST(LifecycleTest, DeadlineIsTheFirstStopsOwn) {
  Lifecycle state(kBudget);
  state.Stop(false, [](bool) { return false; });
  const auto first = state.Deadline();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  state.StopAfterSetUp();
  EXPECT_EQ(state.Deadline(), first);
}

// A balancer container's create cut short is said, and leaves the run
// unclean, only once set-up is over: during set-up the stop says it.
// What the tear-down left counts too.
TEST(LifecycleTest, CutCreateAndTearDownDecideWhetherTheRunIsClean) {
  struct Case {
    const char* name;
    bool setUpOver;
    bool createCut;
    bool tornDownComplete;
    bool clean;
    size_t lines;
  };
  const Case cases[] = {
      {"nothing cut, nothing left", true, false, true, true, 0},
      {"a revival's create cut", true, true, true, false, 1},
      {"set-up's create cut", false, true, true, true, 0},
      {"the tear-down left something", true, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    Lifecycle state(kBudget);
    state.SetUpStarted();
    if (c.setUpOver) state.SetUpEnded(true);
    if (c.createCut) state.CreateCut();
    state.StopAfterSetUp();
    state.TornDown(c.tornDownComplete);
    EXPECT_EQ(state.Clean(), c.clean);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), c.lines);
    if (c.lines) {
      EXPECT_EQ(lines[0],
                "The run stopped while a balancer container was being made; it may be left on the Docker host until "
                "the next run.");
    }
  }
}

}  // namespace
}  // namespace portlark::container
