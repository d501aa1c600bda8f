/*
 * Checks the persistent map against std::map as a model: the same seeded random changes go to
 * both, and expectSame then compares iteration, access by index, lookup, lower bound and rank.
 * Copies taken along the way are compared only after all changes, so a later change that leaked
 * into an older copy would show. The other tests cover building from sorted entries and a long run
 * of in-order inserts with removals from the front.
 */
#include "pool/persistent_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace portlark::balancer {
namespace {

using Map = PersistentMap<int, std::string>;

// Every lookup of `m` against `want`, for keys in and around it.
void expectSame(const Map& m, const std::map<int, std::string>& want, int keyRange) {
  // Stops here on a mismatch, since the loop below indexes m by the positions of want.
  ASSERT_EQ(m.size(), want.size());
  EXPECT_EQ(m.empty(), want.empty());
  std::vector<std::pair<int, std::string>> got;
  for (const auto& [k, v] : m) got.emplace_back(k, v);
  const std::vector<std::pair<int, std::string>> wantEntries(want.begin(), want.end());
  EXPECT_EQ(got, wantEntries);
  size_t i = 0;
  for (const auto& [k, v] : want) {
    auto [atKey, atValue] = m.at(i);
    ASSERT_EQ(atKey, k) << "rank " << i;
    EXPECT_EQ(atValue, v);
    ++i;
  }
  for (int k = -1; k <= keyRange; ++k) {
    auto it = want.find(k);
    const std::string* found = m.find(k);
    ASSERT_EQ(found != nullptr, it != want.end()) << "key " << k;
    if (found) {
      EXPECT_EQ(*found, it->second);
    }
    auto lb = want.lower_bound(k);
    auto [lbKey, lbValue] = m.lowerBound(k);
    ASSERT_EQ(lbKey != nullptr, lb != want.end()) << "lower bound of " << k;
    if (lbKey) {
      EXPECT_EQ(*lbKey, lb->first);
    }
    // The rank counts the keys below k, whether or not k is present: with keys 0, 3 and 6, rank(4)
    // is 2.
    EXPECT_EQ(m.rank(k), static_cast<size_t>(std::distance(want.begin(), lb))) << "rank of " << k;
  }
}

TEST(PersistentMap, MatchesStdMapAndCopiesKeepTheirState) {
  struct Case {
    std::string name;
    int keyRange;
    int erasePercent;
    int steps;
    uint64_t seed;
  };
  const Case cases[] = {
      {"dense keys, many overwrites", 40, 40, 4000, 11},
      {"sparse keys, mostly inserts", 100000, 15, 4000, 12},
      {"erase heavy", 300, 65, 4000, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 gen(static_cast<unsigned>(c.seed));
    std::map<int, std::string> want;
    Map m;
    std::vector<std::pair<Map, std::map<int, std::string>>> copies;
    for (int step = 0; step < c.steps; ++step) {
      int k = static_cast<int>(gen() % static_cast<unsigned>(c.keyRange));
      if (static_cast<int>(gen() % 100) < c.erasePercent) {
        EXPECT_EQ(m.erase(k), want.erase(k) == 1) << "erase " << k;
      } else {
        // The step number makes each written value distinct, so a missed overwrite cannot go
        // unnoticed.
        want[k] = "v" + std::to_string(step);
        m.assign(k, "v" + std::to_string(step));
      }
      // Steps 0, 401, up to 3609 give ten copies per case, each paired with the model's state at
      // that moment.
      if (step % 401 == 0) copies.emplace_back(m, want);
    }
    // The cap bounds the key lookups for the sparse case; iteration and index access still cover
    // every entry.
    expectSame(m, want, std::min(c.keyRange, 2000));
    for (const auto& [copy, state] : copies) expectSame(copy, state, std::min(c.keyRange, 2000));
  }
}

TEST(PersistentMap, FromSortedBuildsTheSameMap) {
  for (int n : {0, 1, 2, 3, 7, 8, 1000}) {
    SCOPED_TRACE(n);
    std::vector<std::pair<int, std::string>> entries;
    std::map<int, std::string> want;
    for (int i = 0; i < n; ++i) {
      // Multiples of three leave gaps, so lookups also miss between keys.
      entries.emplace_back(3 * i, std::to_string(i));
      want[3 * i] = std::to_string(i);
    }
    Map m = Map::FromSorted(entries);
    expectSame(m, want, 3 * n + 1);
    // Built maps take changes like any other.
    m.assign(1, "one");
    want[1] = "one";
    if (n > 0) {
      m.erase(0);
      want.erase(0);
    }
    expectSame(m, want, 3 * n + 1);
  }
}

TEST(PersistentMap, SequentialAppendsAndRemovalsOfManyKeys) {
  // Keys arriving in order and leaving from the front, as list places do:
  // the shape an unbalanced tree degrades on.
  Map m;
  for (int i = 0; i < 100000; ++i) m.assign(i, {});
  for (int i = 0; i < 75000; ++i) ASSERT_TRUE(m.erase(i));
  // Keys 75000 to 99999 remain, so index 0 holds 75000 and 87500 has 12500 keys before it.
  EXPECT_EQ(m.size(), 25000u);
  EXPECT_EQ(m.at(0).first, 75000);
  EXPECT_EQ(m.at(24999).first, 99999);
  EXPECT_EQ(m.rank(87500), 12500u);
}

}  // namespace
}  // namespace portlark::balancer
