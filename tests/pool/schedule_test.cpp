#include "pool/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace portlark::balancer {
namespace {

Endpoints three() { return Endpoints({{"a", "h", 1}, {"b", "h", 2}, {"c", "h", 3}}); }

TEST(Policies, EmptyListGivesZeroEndpoint) {
  Random random;
  RoundRobin rr;
  EXPECT_EQ(random.Select({}), Endpoint{});
  EXPECT_EQ(random.Select({}).Addr(), ":0");
  EXPECT_EQ(rr.Select({}), Endpoint{});
  EXPECT_EQ(rr.Count(), 0u);  // the counter moves only on a real pick
}

TEST(RoundRobin, IncrementsBeforeTakingTheIndex) {
  RoundRobin rr;
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(rr.Select(three()).Id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a", "b", "c", "a"}));

  RoundRobin two;
  Endpoints list({{"a", "h", 1}, {"b", "h", 2}});
  EXPECT_EQ(two.Select(list).Id, "b");
  EXPECT_EQ(two.Select(list).Id, "a");
  EXPECT_EQ(two.Select(list).Id, "b");
}

TEST(RoundRobin, ListChangesContinueFromTheCounter) {
  RoundRobin rr;
  EXPECT_EQ(rr.Select(three()).Id, "b");  // count 1
  Endpoints two({{"a", "h", 1}, {"b", "h", 2}});
  EXPECT_EQ(rr.Select(two).Id, "a");  // count 2 % 2
  EXPECT_EQ(rr.Select(three()).Id, "a");  // count 3 % 3
}

TEST(RoundRobin, WrapsFromMaxToZero) {
  RoundRobin rr(4294967294u);
  // 4294967295 % 3 == 0, then the counter wraps to 0: index 0 again.
  EXPECT_EQ(rr.Select(three()).Id, "a");
  EXPECT_EQ(rr.Count(), 4294967295u);
  EXPECT_EQ(rr.Select(three()).Id, "a");
  EXPECT_EQ(rr.Count(), 0u);
  EXPECT_EQ(rr.Select(three()).Id, "b");
}

TEST(Policies, SkipWhatIsNotAllowed) {
  // Endpoints set aside or already tried are refused by `allowed`; every
  // policy passes over them, and gives nothing when all are refused.
  struct Case {
    const char* name;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"none refused", {}},
      {"one refused", {"b"}},
      {"all but one refused", {"a", "c"}},
      {"all refused", {"a", "b", "c"}},
  };
  Random random;
  RoundRobin rr;
  LeastConn least;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto allowed = [&](const Endpoint& e) {
      return std::find(c.refused.begin(), c.refused.end(), e.Id) == c.refused.end();
    };
    for (Policy* policy : {static_cast<Policy*>(&random), static_cast<Policy*>(&rr), static_cast<Policy*>(&least)}) {
      for (int i = 0; i < 30; ++i) {
        auto pick = policy->Select(three(), allowed);
        if (c.refused.size() == 3) {
          EXPECT_FALSE(pick.has_value());
        } else {
          ASSERT_TRUE(pick.has_value());
          EXPECT_TRUE(allowed(*pick)) << pick->Id;
        }
      }
    }
  }
  EXPECT_FALSE(random.Select({}, [](const Endpoint&) { return true; }).has_value());
}

// Endpoints with the given open counts, ids "e0", "e1", ...
Endpoints counted(const std::vector<int64_t>& open) {
  std::vector<Endpoint> list;
  for (size_t i = 0; i < open.size(); ++i) {
    Endpoint e{"e" + std::to_string(i), "h", static_cast<util::Int>(i + 1)};
    e.Open = std::make_shared<OpenCount>(open[i]);
    list.push_back(std::move(e));
  }
  return Endpoints(std::move(list));
}

TEST(LeastConn, TakesTheLesserOfTheTwoDrawn) {
  struct Case {
    const char* name;
    std::vector<int64_t> open;
    std::vector<std::string> refused;  // set aside or tried
    std::set<std::string> expected;    // every pick is one of these, each seen
  };
  const Case cases[] = {
      {"first fewer", {0, 1}, {}, {"e0"}},
      {"second fewer", {7, 2}, {}, {"e1"}},
      {"tie goes either way", {3, 3}, {}, {"e0", "e1"}},
      {"lesser set aside: the other", {0, 9}, {"e0"}, {"e1"}},
      {"greater set aside: the lesser", {0, 9}, {"e1"}, {"e0"}},
      {"both drawn refused: the third", {0, 0, 5}, {"e0", "e1"}, {"e2"}},
      {"one endpoint", {4}, {}, {"e0"}},
  };
  SeedProcessGeneratorForTesting(11);
  LeastConn least;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoints list = counted(c.open);
    auto allowed = [&](const Endpoint& e) {
      return std::find(c.refused.begin(), c.refused.end(), e.Id) == c.refused.end();
    };
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
      auto pick = least.Select(list, allowed);
      ASSERT_TRUE(pick.has_value());
      seen.insert(pick->Id);
      if (c.refused.empty()) seen.insert(least.Select(list).Id);
    }
    EXPECT_EQ(seen, c.expected);
  }
  Endpoints list = counted({0, 0});
  EXPECT_FALSE(least.Select(list, [](const Endpoint&) { return false; }).has_value());
  EXPECT_EQ(least.Select({}), Endpoint{});
}

TEST(LeastConn, AHundredThousandEndpointsCostTwoDrawsAndNoHerd) {
  // Every endpoint holds one connection but a fresh one with none. A pick
  // that looked at every endpoint would send each client to the fresh one;
  // two draws find it about twice in 100,000 picks.
  constexpr size_t kEndpoints = 100'000;
  std::vector<int64_t> open(kEndpoints, 1);
  open[kEndpoints / 2] = 0;
  Endpoints list = counted(open);
  const std::string fresh = "e" + std::to_string(kEndpoints / 2);
  SeedProcessGeneratorForTesting(5);
  LeastConn least;
  int offered = 0;
  int toFresh = 0;
  std::set<std::string> picked;
  constexpr int kPicks = 2000;
  for (int i = 0; i < kPicks; ++i) {
    auto pick = least.Select(list, [&](const Endpoint&) {
      ++offered;
      return true;
    });
    ASSERT_TRUE(pick.has_value());
    toFresh += pick->Id == fresh;
    picked.insert(pick->Id);
  }
  EXPECT_EQ(offered, kPicks);  // the first candidate offered is taken
  EXPECT_LE(toFresh, 5);
  EXPECT_GT(picked.size(), kPicks * 9 / 10u);  // spread, not a few favourites

  // Where all but one are refused, that one is still found.
  auto only = least.Select(list, [&](const Endpoint& e) { return e.Id == fresh; });
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->Id, fresh);
}

TEST(RoundRobin, KeepsItsOrderAmongTheAllowed) {
  Endpoints four({{"a", "h", 1}, {"b", "h", 2}, {"c", "h", 3}, {"d", "h", 4}});
  struct Case {
    const char* name;
    std::string refused;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"nothing refused", "", {"b", "c", "d", "a", "b", "c", "d", "a"}},
      {"one refused", "c", {"b", "d", "a", "b", "d", "a", "b", "d"}},
      {"two refused", "bc", {"d", "a", "d", "a", "d", "a", "d", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundRobin rr;
    std::vector<std::string> ids;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      auto pick = rr.Select(four, [&](const Endpoint& e) { return c.refused.find(e.Id) == std::string::npos; });
      ids.push_back(pick ? pick->Id : "-");
    }
    EXPECT_EQ(ids, c.expected);
  }
}

TEST(Random, SpreadsOverTheAllowedOnly) {
  SeedProcessGeneratorForTesting(7);
  Random random;
  Endpoints four({{"a", "h", 1}, {"b", "h", 2}, {"c", "h", 3}, {"d", "h", 4}});
  std::map<std::string, int> seen;
  constexpr int kPicks = 3000;
  for (int i = 0; i < kPicks; ++i) ++seen[random.Select(four, [](const Endpoint& e) { return e.Id != "b"; })->Id];
  EXPECT_EQ(seen.count("b"), 0u);
  // About a third each: the one after the refused endpoint gets no double share.
  for (const char* id : {"a", "c", "d"}) EXPECT_NEAR(seen[id], kPicks / 3, kPicks / 10) << id;
}

TEST(Random, ReproducibleFromTheSeedAndInRange) {
  SeedProcessGeneratorForTesting(42);
  std::vector<util::Int> first;
  for (int i = 0; i < 5; ++i) first.push_back(ProcessRandom());
  SeedProcessGeneratorForTesting(42);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ProcessRandom(), first[i]);
  for (int i = 0; i < 10000; ++i) ASSERT_GE(ProcessRandom(), 0);
}

// The draw spans every non-negative value of the build's integer: about half
// of the draws have its highest value bit set, and none is negative.
TEST(Random, DrawSpansTheNonNegativeIntRange) {
  SeedProcessGeneratorForTesting(7);
  constexpr int kDraws = 20000;
  int upperHalf = 0, odd = 0;
  for (int i = 0; i < kDraws; ++i) {
    util::Int r = ProcessRandom();
    ASSERT_GE(r, 0);
    if (r > util::kIntMax / 2) ++upperHalf;
    if (r % 2) ++odd;
  }
  EXPECT_NEAR(upperHalf, kDraws / 2, kDraws / 20);
  EXPECT_NEAR(odd, kDraws / 2, kDraws / 20);
}

TEST(Random, SpreadsOverTheList) {
  SeedProcessGeneratorForTesting(7);
  Random random;
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 30000; ++i) counts[random.Select(three()).Port - 1]++;
  for (int c : counts) {
    EXPECT_GT(c, 9000);
    EXPECT_LT(c, 11000);
  }
}

TEST(Policies, ConcurrentSelectionStaysInRangeAndEven) {
  constexpr int kThreads = 16;
  constexpr int kPicks = 30000;
  Random random;
  RoundRobin rr;
  const Endpoints list = three();
  std::atomic<int> random_counts[3] = {0, 0, 0};
  std::atomic<int> rr_counts[3] = {0, 0, 0};
  std::atomic<bool> outOfRange{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPicks; ++i) {
        int64_t a = random.Select(list).Port;
        int64_t b = rr.Select(list).Port;
        if (a < 1 || a > 3 || b < 1 || b > 3) {
          outOfRange = true;
          return;
        }
        random_counts[a - 1]++;
        rr_counts[b - 1]++;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(outOfRange);
  // Every atomic increment is one pick: 480000 picks over 3 endpoints.
  EXPECT_EQ(rr.Count(), static_cast<uint32_t>(kThreads * kPicks));
  for (auto& c : rr_counts) EXPECT_EQ(c.load(), kThreads * kPicks / 3);
  for (auto& c : random_counts) {
    EXPECT_GT(c.load(), kThreads * kPicks / 3 * 0.95);
    EXPECT_LT(c.load(), kThreads * kPicks / 3 * 1.05);
  }
}

// The rotation follows list order through changes: a replaced endpoint
// keeps its turn, a deleted one's successors move up, an appended one comes
// last; the counter is never reset. Checked against the index the counter
// gives in a plain copy of the list, over a long list built by changes.
TEST(RoundRobin, FollowsListOrderThroughChanges) {
  std::vector<Endpoint> model;
  Endpoints list;
  for (int i = 0; i < 1000; ++i) {
    Endpoint ep{"e" + std::to_string(i), "h", i};
    model.push_back(ep);
    list.Add(ep);
  }
  RoundRobin rr;
  uint32_t count = 0;
  auto expectPicks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ++count;
      ASSERT_EQ(rr.Select(list), model[count % model.size()]) << "pick " << count;
    }
  };
  expectPicks(1500);
  // Replace in the middle: same place in the rotation.
  list.Add({"e700", "moved", 7000});
  model[700] = {"e700", "moved", 7000};
  expectPicks(1000);
  // Delete near the front: the rest move up one place.
  list.Delete("e3");
  model.erase(model.begin() + 3);
  list.Delete("e998");
  model.erase(model.begin() + 997);
  expectPicks(2500);
  list.Add({"late", "h", -1});
  model.push_back({"late", "h", -1});
  expectPicks(2500);
  EXPECT_EQ(rr.Count(), count);
}

}  // namespace
}  // namespace portlark::balancer
