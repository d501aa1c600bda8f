// The idle sweep's rule on its own: which members a run of sweeps ends, and
// that a member's quiet turns stay its own as others come and go.
#include "forwarding/idle_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace portlark::balancer {
namespace {

struct FakeMember;
using Set = IdleSet<FakeMember>;

struct FakeMember {
  Set* set = nullptr;
  uint32_t index = Set::kNotListed;
  bool moved = false;
  bool ended = false;

  uint32_t& SweepIndex() { return index; }
  bool TakeMoved() { return std::exchange(moved, false); }
  void EndIdle() {
    ended = true;
    set->Leave(*this);
  }
};

constexpr auto kQuietFor = std::chrono::minutes(4);

// One step of a script: a member joins, leaves or moves bytes, or the set
// sweeps once.
struct Step {
  enum Kind { kJoin, kLeave, kMove, kSweep } kind;
  int member = 0;
};

TEST(IdleSetTest, EndsWhatStaysQuietForFourSweepsInARow) {
  using S = Step;
  struct Case {
    const char* name;
    int members;
    std::vector<Step> script;
    std::string endedAfter;  // one letter per member: e(nded) or l(ive)
  };
  const Case cases[] = {
      {"three quiet sweeps are not enough", 1, {{S::kJoin, 0}, {S::kSweep}, {S::kSweep}, {S::kSweep}}, "l"},
      {"the fourth quiet sweep ends it", 1, {{S::kJoin, 0}, {S::kSweep}, {S::kSweep}, {S::kSweep}, {S::kSweep}}, "e"},
      {"bytes moved start the count again",
       1,
       {{S::kJoin, 0}, {S::kSweep}, {S::kSweep}, {S::kSweep}, {S::kMove, 0}, {S::kSweep}, {S::kSweep}, {S::kSweep}},
       "l"},
      {"bytes moved before joining do not count", 1,
       {{S::kMove, 0}, {S::kJoin, 0}, {S::kSweep}, {S::kSweep}, {S::kSweep}, {S::kSweep}}, "e"},
      {"a member that left is not ended", 1,
       {{S::kJoin, 0}, {S::kSweep}, {S::kLeave, 0}, {S::kSweep}, {S::kSweep}, {S::kSweep}, {S::kSweep}}, "l"},
      {"joining twice keeps the count", 1,
       {{S::kJoin, 0}, {S::kSweep}, {S::kSweep}, {S::kJoin, 0}, {S::kSweep}, {S::kSweep}}, "e"},
      {"all end on the same sweep", 3,
       {{S::kJoin, 0}, {S::kJoin, 1}, {S::kJoin, 2}, {S::kSweep}, {S::kSweep}, {S::kSweep}, {S::kSweep}}, "eee"},
      // The last member takes the place of the one that leaves: its count
      // must come with it.
      {"a member moved into a left one's place keeps its count", 3,
       {{S::kJoin, 0}, {S::kJoin, 1}, {S::kJoin, 2}, {S::kMove, 0}, {S::kMove, 1}, {S::kSweep}, {S::kSweep},
        {S::kSweep}, {S::kLeave, 0}, {S::kMove, 1}, {S::kSweep}},
       "lle"},
      {"a member that moves outlives its quiet neighbours", 3,
       {{S::kJoin, 0}, {S::kJoin, 1}, {S::kJoin, 2}, {S::kSweep}, {S::kSweep}, {S::kSweep}, {S::kMove, 1},
        {S::kSweep}},
       "ele"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set set;
    std::deque<FakeMember> members(c.members);
    for (auto& m : members) m.set = &set;
    for (const Step& step : c.script) {
      FakeMember& m = members[step.member];
      switch (step.kind) {
        case S::kJoin: set.Join(m, kQuietFor); break;
        case S::kLeave: set.Leave(m); break;
        case S::kMove: m.moved = true; break;
        case S::kSweep: set.Sweep(); break;
      }
    }
    std::string ended;
    for (const auto& m : members) ended += m.ended ? 'e' : 'l';
    EXPECT_EQ(ended, c.endedAfter);
  }
}

TEST(IdleSetTest, SaysWhenSweepsStartAndStop) {
  Set set;
  FakeMember a{&set}, b{&set};
  EXPECT_TRUE(set.Join(a, kQuietFor)) << "the first member starts the sweeps";
  EXPECT_FALSE(set.Join(b, kQuietFor));
  EXPECT_EQ(set.Turn(), kQuietFor / Set::kQuietTurnsToEnd);
  set.Leave(a);
  EXPECT_EQ(a.index, Set::kNotListed);
  EXPECT_TRUE(set.Sweep()) << "b is still listed";
  set.Clear();
  EXPECT_EQ(b.index, Set::kNotListed);
  EXPECT_FALSE(b.ended) << "cleared, not ended";
  EXPECT_FALSE(set.Sweep());
  EXPECT_TRUE(set.Join(b, kQuietFor)) << "empty again";
}

}  // namespace
}  // namespace portlark::balancer
