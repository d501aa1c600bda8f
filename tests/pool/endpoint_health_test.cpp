// The rule that sets failing endpoints aside, on a clock of the test's own,
// and how the balancer's choice for a dial follows it.
#include "balancer/balancer.h"
#include "pool/endpoint_health.h"

#include "support/loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace portlark::balancer {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using Clock = EndpointHealth::Clock;

constexpr const char* kA = "10.0.0.1:80";

// Tests move time by adding to now_; no sleeping is needed. now_ is declared before health_
// because members are built in that order and health_ is given a clock that reads now_.
class EndpointHealthTest : public ::testing::Test {
 protected:
  EndpointHealthTest() : health_([this] { return now_; }) {}

  // The second argument, false, reports an ordinary dial and not a trial. The error text carries
  // the address, so the log tests can look for a whole line for each endpoint.
  void fail(int times = 1, const char* addr = kA) {
    util::Error why(std::string("dial tcp ") + addr + ": connect: refused");
    for (int i = 0; i < times; ++i) health_.Dialled(addr, false, DialOutcome::kFailed, &why);
  }
  bool mayTake(bool& trial, const char* addr = kA) { return health_.TryTake(addr, trial); }

  LogCapture log_;
  Clock::time_point now_ = Clock::now();
  EndpointHealth health_;
};

// What counts is failures in a row. In "a success between" the success clears the first two, so
// the last two make a run of 2, below 3: the endpoint stays in use, yet Troubled() is true because
// a run is open.
TEST_F(EndpointHealthTest, ThreeFailuresInARowSetAnEndpointAside) {
  using O = DialOutcome;
  struct Case {
    const char* name;
    std::vector<DialOutcome> outcomes;
    bool aside;
    bool troubled;  // a success would have something to undo
  };
  const Case cases[] = {
      {"two failures", {O::kFailed, O::kFailed}, false, true},
      {"three failures", {O::kFailed, O::kFailed, O::kFailed}, true, true},
      {"a success between", {O::kFailed, O::kFailed, O::kConnected, O::kFailed, O::kFailed}, false, true},
      {"a success last", {O::kFailed, O::kFailed, O::kConnected}, false, false},
      {"clients that left count for nothing", {O::kFailed, O::kAbandoned, O::kFailed, O::kAbandoned}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A health object for each case keeps one case's failures out of the next. The clock stands
    // still throughout, so an endpoint set aside is still within its time at the TryTake below.
    EndpointHealth health([this] { return now_; });
    util::Error why("refused");
    for (auto outcome : c.outcomes) health.Dialled(kA, false, outcome, &why);
    EXPECT_EQ(health.SetAside(kA), c.aside);
    EXPECT_EQ(health.Troubled(), c.troubled);
    bool trial = false;
    EXPECT_EQ(health.TryTake(kA, trial), !c.aside);
  }
}

// Doubling 16 s would give 32 s, so the limit of 30 s applies from the sixth period on, and the
// seventh shows that it stays there.
TEST_F(EndpointHealthTest, TheTrialComesAfterATimeThatDoublesAndASuccessEndsIt) {
  fail(3);
  EXPECT_EQ(log_.CountExact("Endpoint 10.0.0.1:80 set aside after 3 failed dials in a row"), 1u);
  // 1 s, 2 s, 4 s, ... up to 30 s: each failed trial doubles the time.
  const std::chrono::seconds periods[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (auto period : periods) {
    SCOPED_TRACE(period.count());
    bool trial = false;
    // The two steps add up to exactly one period: the endpoint is refused 10 ms before the end and
    // given out at the end itself, so the limit is inclusive.
    now_ += period - 10ms;
    EXPECT_FALSE(mayTake(trial)) << "taken before its time aside was over";
    now_ += 10ms;
    ASSERT_TRUE(mayTake(trial));
    EXPECT_TRUE(trial);
    // A variable of its own, so that trial keeps the value from the successful take and can be
    // handed to Dialled below.
    bool second = false;
    EXPECT_FALSE(mayTake(second)) << "a second client while the trial is under way";
    util::Error why("refused");
    // Passing trial back marks this failure as the trial's own result. It starts the next, longer
    // period at the present now_, from which the next round measures.
    health_.Dialled(kA, trial, DialOutcome::kFailed, &why);
    EXPECT_TRUE(health_.SetAside(kA));
  }
  bool trial = false;
  now_ += 30s;
  ASSERT_TRUE(mayTake(trial));
  health_.Dialled(kA, trial, DialOutcome::kConnected);
  EXPECT_FALSE(health_.SetAside(kA));
  EXPECT_FALSE(health_.Troubled());
  // trial still holds what the take before the success wrote, so the check after this one also
  // shows that TryTake clears the flag for an ordinary dial.
  EXPECT_TRUE(mayTake(trial));
  EXPECT_FALSE(trial);
  EXPECT_EQ(log_.CountExact("Endpoint 10.0.0.1:80 set aside after 3 failed dials in a row"), 1u)
      << "set aside is said once, not at every failed trial";
  EXPECT_EQ(log_.CountExact("Endpoint 10.0.0.1:80 is back"), 1u);

  // Back at the first period after the next three failures.
  fail(3);
  // One second is enough only if the success reset the period; had it stayed at 30 s, this take
  // would be refused.
  now_ += 1s;
  EXPECT_TRUE(mayTake(trial));
}

// The clock does not move between the two takes, so an abandoned trial neither starts a new time
// aside nor keeps the trial occupied.
TEST_F(EndpointHealthTest, ATrialWhoseClientLeftIsGivenToTheNext) {
  fail(3);
  now_ += 1s;
  bool trial = false;
  ASSERT_TRUE(mayTake(trial));
  health_.Dialled(kA, trial, DialOutcome::kAbandoned);
  bool next = false;
  EXPECT_TRUE(mayTake(next));
  EXPECT_TRUE(next);
}

// No time passes here, so the success alone must end the setting aside, although it was not
// reported as a trial.
TEST_F(EndpointHealthTest, ASuccessOfADialStartedBeforeTheSettingAsidePutsItBack) {
  fail(3);
  health_.Dialled(kA, false, DialOutcome::kConnected);
  EXPECT_FALSE(health_.SetAside(kA));
  bool trial = false;
  EXPECT_TRUE(mayTake(trial));
}

// Of the first five failures one is logged and 4 are held back; the two at 500 ms make 6. The
// failure at 1 s is logged itself and carries that 6, not counting itself.
TEST_F(EndpointHealthTest, FailuresAreLoggedAtMostOnceASecondWithACount) {
  fail(5);
  now_ += 500ms;
  fail(2);
  EXPECT_EQ(log_.CountExact("dial tcp 10.0.0.1:80: connect: refused"), 1u) << log_.Dump();
  now_ += 500ms;
  fail();
  EXPECT_EQ(log_.CountExact("dial tcp 10.0.0.1:80: connect: refused (and 6 more failed dials since the last line)"), 1u)
      << log_.Dump();
  // Each endpoint on its own.
  fail(1, "10.0.0.2:80");
  EXPECT_EQ(log_.CountExact("dial tcp 10.0.0.2:80: connect: refused"), 1u) << log_.Dump();
}

// The threads only read now_, and nothing moves it until they are joined. A single success must
// then clear Troubled(), which it could not do if racing threads had counted the endpoint more
// than once.
TEST_F(EndpointHealthTest, ConcurrentFailuresAreCountedAsTheyComplete) {
  // Dials made at once, all failing: the endpoint is set aside after the
  // third, and counted exactly once in Troubled().
  std::vector<std::thread> dials;
  for (int i = 0; i < 8; ++i) dials.emplace_back([this] { fail(50); });
  for (auto& d : dials) d.join();
  EXPECT_TRUE(health_.SetAside(kA));
  health_.Dialled(kA, false, DialOutcome::kConnected);
  EXPECT_FALSE(health_.Troubled());
}

// The balancer's choice for each try of a client, by the same rule.
class DialChoiceTest : public ::testing::Test {
 protected:
  // All endpoints share the host h and differ by port, so a pick such as h:2 names endpoint b.
  // Nothing is dialled in these tests: outcomes are reported by hand.
  static Endpoints three() { return Endpoints({{"a", "h", 1}, {"b", "h", 2}, {"c", "h", 3}}); }
  void fail(Balancer& lb, const std::string& addr, int times) {
    util::Error why("dial tcp " + addr + ": connect: refused");
    for (int i = 0; i < times; ++i) lb.Dialled({addr}, DialOutcome::kFailed, &why);
  }
  LogCapture log_;
};

// No failure is reported to the balancer here, so the tried list is all that keeps an endpoint
// from being picked again. The loop ends when Next returns no pick.
TEST_F(DialChoiceTest, AFailedTryGoesToAnEndpointNotTriedYet) {
  struct Case {
    const char* name;
    Endpoints endpoints;
    size_t tries;
  };
  const Case cases[] = {
      {"three endpoints: three tries", three(), 3},
      {"two endpoints: two tries", Endpoints({{"a", "h", 1}, {"b", "h", 2}}), 2},
      {"five endpoints: still three tries", Endpoints({{"a", "h", 1}, {"b", "h", 2}, {"c", "h", 3}, {"d", "h", 4}, {"e", "h", 5}}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* policy : {"random", "round_robin"}) {
      SCOPED_TRACE(policy);
      auto lb = Balancer::New(0, c.endpoints, policy);
      std::vector<std::string> tried;
      while (auto pick = lb->Next(tried)) tried.push_back(pick->addr);
      EXPECT_EQ(tried.size(), c.tries);
      EXPECT_EQ(std::set<std::string>(tried.begin(), tried.end()).size(), tried.size()) << "an endpoint tried twice";
    }
  }
}

TEST_F(DialChoiceTest, AnEndpointSetAsideIsSkippedUntilItsTrial) {
  auto lb = Balancer::New(0, three(), "round_robin");
  fail(*lb, "h:2", 3);
  // Round robin goes on over the other two in their order.
  std::vector<std::string> picks;
  for (int i = 0; i < 6; ++i) picks.push_back(lb->Next({})->addr);
  EXPECT_EQ(picks, (std::vector<std::string>{"h:3", "h:1", "h:3", "h:1", "h:3", "h:1"}));

  // The balancer is built without a clock from the test, so the first period of 1 s has to pass in
  // real time, with 100 ms to spare.
  std::this_thread::sleep_for(1100ms);  // its first time aside
  std::vector<DialPick> next;
  // Whole picks are kept, not just addresses, since Dialled needs the trial flag. Nothing is
  // reported until all six are drawn, so five of them are made with the trial drawn or still to
  // come.
  for (int i = 0; i < 6; ++i) next.push_back(*lb->Next({}));
  size_t trials = 0;
  for (const auto& p : next) {
    if (p.addr == "h:2") {
      EXPECT_TRUE(p.trial);
      ++trials;
    }
  }
  EXPECT_EQ(trials, 1u) << "one client for the trial, none beside it";
  for (const auto& p : next) {
    if (p.trial) lb->Dialled(p, DialOutcome::kConnected);
  }
  EXPECT_EQ(log_.CountExact("Endpoint h:2 is back"), 1u) << log_.Dump();
  picks.clear();
  for (int i = 0; i < 3; ++i) picks.push_back(lb->Next({})->addr);
  // Sorted because only the set matters: three picks in a row must cover all three endpoints,
  // wherever the round happens to stand.
  std::sort(picks.begin(), picks.end());
  EXPECT_EQ(picks, (std::vector<std::string>{"h:1", "h:2", "h:3"}));
}

// Setting aside must never leave a client without an endpoint. With all three aside, Next goes on
// picking among them, and the limit of three different tries still holds.
TEST_F(DialChoiceTest, WhenEveryEndpointIsSetAsideAllAreUsed) {
  auto lb = Balancer::New(0, three(), "round_robin");
  for (const char* addr : {"h:1", "h:2", "h:3"}) fail(*lb, addr, 3);
  std::set<std::string> seen;
  for (int i = 0; i < 9; ++i) {
    auto pick = lb->Next({});
    ASSERT_TRUE(pick.has_value()) << "the pool emptied";
    seen.insert(pick->addr);
  }
  EXPECT_EQ(seen.size(), 3u);
  // A client's retries too.
  std::vector<std::string> tried;
  while (auto pick = lb->Next(tried)) tried.push_back(pick->addr);
  EXPECT_EQ(tried.size(), 3u);
}

TEST_F(DialChoiceTest, ARemovedEndpointIsForgotten) {
  auto lb = Balancer::New(0, three(), "random");
  fail(*lb, "h:2", 3);
  EXPECT_TRUE(lb->Health().Troubled());
  // Deletion goes by Id, while failures were reported by address: b is the endpoint at h:2, so
  // removing it must also drop what is held for that address.
  lb->DeleteEndpoint("b");
  EXPECT_FALSE(lb->Health().Troubled()) << "a success would now pay for an endpoint no longer there";
}

}  // namespace
}  // namespace portlark::balancer
