#include "balancer/accept_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace portlark::balancer {
namespace {

TEST(AcceptPlan, EachLoopWatchesTheNextSocketsAndEverySocketIsWatchedAlike) {
  struct Case {
    size_t loop, listeners;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {0, 1, {}},  // one socket: nothing to watch
      {0, 2, {1}},
      {1, 2, {0}},
      {0, 3, {1, 2}},
      {2, 3, {0, 1}},
      {0, 15, {1, 2}},
      {13, 15, {14, 0}},
      {14, 15, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("loop " + std::to_string(c.loop) + " of " + std::to_string(c.listeners));
    EXPECT_EQ(NeighboursOf(c.loop, c.listeners), c.want);
  }
  for (size_t n : {2u, 3u, 4u, 15u, 64u}) {
    SCOPED_TRACE(std::to_string(n) + " sockets");
    std::vector<int> watchers(n, 0);
    for (size_t loop = 0; loop < n; ++loop) {
      auto mine = NeighboursOf(loop, n);
      EXPECT_EQ(std::count(mine.begin(), mine.end(), loop), 0);
      std::sort(mine.begin(), mine.end());
      EXPECT_EQ(std::adjacent_find(mine.begin(), mine.end()), mine.end());
      for (size_t j : mine) watchers[j]++;
    }
    const int want = static_cast<int>(std::min(kNeighbours, n - 1));
    for (size_t j = 0; j < n; ++j) EXPECT_EQ(watchers[j], want) << "socket " << j;
  }
}

TEST(AcceptPlan, ANeighbourTakesOnlyFromALoopThatTookNothingMeanwhile) {
  // Each step: the owner's count when the watch noticed waiting
  // connections, its count after the delay, and what the watch decides.
  struct Step {
    uint64_t atNotice, afterDelay;
    bool take;
    std::chrono::microseconds pause;
  };
  using std::chrono::microseconds;
  const Step steps[] = {
      {10, 10, true, microseconds{0}},  // stalled: take
      {10, 11, false, kNeighbourDelay},  // kept up: leave them, look again later
      {11, 15, false, 2 * kNeighbourDelay},
      {15, 16, false, 4 * kNeighbourDelay},
      {16, 20, false, kLongestWatchPause},
      {20, 21, false, kLongestWatchPause},  // the pause stays bounded
      {21, 21, true, microseconds{0}},      // stalled again: at once
      {21, 22, false, kNeighbourDelay},     // and the pause starts over
  };
  NeighbourWatch watch;
  EXPECT_EQ(watch.Pause().count(), 0);
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    EXPECT_EQ(watch.Noticed(s.atNotice), kNeighbourDelay);
    EXPECT_EQ(watch.TakeNow(s.afterDelay), s.take);
    EXPECT_EQ(watch.Pause(), s.pause);
  }
}

}  // namespace
}  // namespace portlark::balancer
