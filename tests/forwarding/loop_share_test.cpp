// When a loop that has just taken a connection steps back from the port's
// shared accept queue.
#include "forwarding/loop_share.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace portlark::balancer {
namespace {

TEST(LoopShare, StepsBackOnlyWellAboveTheMeanAndAboveTheLeastBusy) {
  struct Case {
    const char* name;
    size_t mine, fewest, total, loops;
    bool over;
  };
  const Case cases[] = {
      {"first connection, every other loop idle", 1, 0, 1, 6, true},
      {"every loop holds one, this one took a second", 2, 1, 7, 6, true},
      {"as many as the least busy", 4, 4, 24, 6, false},
      {"a single loop has no one to leave the queue to", 9, 9, 9, 1, false},
      {"steady load, above the mean by a few", 25, 15, 126, 6, false},
      {"steady load, one and a half times the mean", 32, 15, 126, 6, true},
      {"steady load, just short of that", 31, 15, 126, 6, false},
      {"two loops, two against one", 2, 1, 3, 2, false},
      {"two loops, three against one", 3, 1, 4, 2, true},
      {"nothing held anywhere else", 1, 0, 1, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OverShare(c.mine, c.fewest, c.total, c.loops), c.over);
  }
}

// The system offers each connection to the first loop in its order; a loop
// that steps back goes to the end of it. Connections that stay open and come
// one after another are dealt out one to each loop first, and no loop is
// ever left holding much more than its share.
TEST(LoopShare, ConnectionsThatStayAreDealtOutOverTheLoops) {
  for (size_t loops : {2, 3, 6, 9}) {
    SCOPED_TRACE(std::to_string(loops) + " loops");
    std::vector<size_t> held(loops, 0);
    std::deque<size_t> order;
    for (size_t i = 0; i < loops; ++i) order.push_back(i);
    for (size_t n = 1; n <= 6 * loops; ++n) {
      size_t taker = order.front();
      ++held[taker];
      size_t fewest = *std::min_element(held.begin(), held.end());
      size_t most = *std::max_element(held.begin(), held.end());
      if (OverShare(held[taker], fewest, n, loops)) {
        order.pop_front();
        order.push_back(taker);
      }
      if (n <= loops) {
        ASSERT_EQ(most, 1u) << "a loop took a second connection while another had none, after " << n;
      }
      ASSERT_LE(2 * most * loops, 3 * n + 2 * loops) << "more than half as many again as the mean, after " << n;
    }
  }
}

}  // namespace
}  // namespace portlark::balancer
