// The metrics page's pieces on their own: the loops' counters, how their
// copies are summed and which endpoints are named, label escaping and the
// page's form.
#include "update_service/metrics.h"

#include "balancer/balancer.h"
#include "forwarding/serve.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace portlark::balancer {
namespace {

// Endpoint i is named "e" plus i and has i as both port and serial, so a test can tell from any of
// the three where it stood in the list.
Endpoints numbered(size_t n) {
  std::vector<Endpoint> list;
  for (size_t i = 1; i <= n; ++i) {
    Endpoint e{"e" + std::to_string(i), "10.0.0.1", static_cast<util::Int>(i)};
    // The serial has to be set by hand, because the loops' copies refer to endpoints by serial and
    // not by id.
    e.Serial = i;
    list.push_back(e);
  }
  return Endpoints(list);
}

EndpointCounts openOnly(uint64_t open) {
  EndpointCounts c;
  c.open = open;
  return c;
}

// Assign finds or creates the figures of a serial and counts one pair as open on them; Release
// takes that pair off again. The figures stay after the last Release, until Forget moves them into
// the sum.
TEST(LoopStats, FiguresOfEndpointsGoneForGoodMoveIntoTheForgottenSum) {
  LoopStats stats;
  EndpointCounts* held = stats.Assign(7);
  EndpointCounts* done = stats.Assign(8);
  done->connections = 2;
  done->sent = 10;
  done->received = 20;
  done->failed[static_cast<size_t>(DialFailReason::kRefused)] = 1;
  stats.Release(done);
  EXPECT_EQ(held->open, 1u);
  EXPECT_EQ(stats.Assign(7), held) << "a second pair on the endpoint shares its figures";
  // Gives back only the second pair. One remains open, which is what keeps 7 from being forgotten
  // below.
  stats.Release(held);

  // 7 still holds a pair, 9 was never counted: only 8 goes.
  stats.Forget({7, 8, 9});
  LoopStats::Copy copy = stats.Take();
  // Serial 9 must not appear: asking to forget an unknown serial creates no figures for it.
  ASSERT_EQ(copy.endpoints.size(), 1u);
  EXPECT_EQ(copy.endpoints[0].first, 7u);
  EXPECT_EQ(copy.endpoints[0].second.open, 1u);
  EXPECT_EQ(copy.forgotten.connections, 2u);
  EXPECT_EQ(copy.forgotten.sent, 10u);
  EXPECT_EQ(copy.forgotten.received, 20u);
  EXPECT_EQ(copy.forgotten.failed[static_cast<size_t>(DialFailReason::kRefused)], 1u);
  EXPECT_EQ(copy.forgotten.open, 0u);
  // Counted anew from nothing if it ever came back.
  EXPECT_EQ(stats.Assign(8)->connections, 0u);
}

// What loop 0 of `b` holds now; nullopt when it did not answer in time.
std::optional<LoopStats::Copy> loopCopy(Balancer& b) {
  // The promise is shared with the callback, which may run only after the wait below has given up;
  // it then still has a promise to fill, though this function has returned.
  auto got = std::make_shared<std::promise<LoopStats::Copy>>();
  auto future = got->get_future();
  b.Server().WithStats(0, [got](LoopStats& stats) { got->set_value(stats.Take()); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// A pool that keeps changing and is never read still has its loops forget
// the endpoints gone for good.
TEST(LoopStats, EndpointsGoneInNumbersAreForgottenWithoutARead) {
  // The number of deletions after which the loops are told to forget. The test depends on the
  // exact figure: 4095 deletions must change nothing, and the next one must set it off.
  constexpr size_t kGone = 4096;
  auto b = Balancer::New(0, Endpoints{}, "random");
  for (size_t i = 0; i < kGone + 1; ++i) b->AddEndpoint({"e" + std::to_string(i), "10.0.0.1", 80});
  std::vector<uint64_t> serials;
  // AddEndpoint is given no serials, so they are read back here. The last one is taken to belong
  // to e4096, the endpoint added last.
  for (const auto& e : b->Snapshot()) serials.push_back(e.Serial);
  // Figures on loop 0 as its pairs would leave them; the last endpoint
  // still holds one.
  std::promise<void> counted;
  b->Server().WithStats(0, [&](LoopStats& stats) {
    for (uint64_t serial : serials) {
      EndpointCounts* c = stats.Assign(serial);
      ++c->connections;
      // Leaves the last endpoint with one open pair, while the other 4096 have one connection
      // counted and none open.
      if (serial != serials.back()) stats.Release(c);
    }
    counted.set_value();
  });
  // The deletions below must not start before the figures are in place, or there would be nothing
  // on the loop to forget.
  ASSERT_EQ(counted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Deletes e0 to e4094, which is 4095 endpoints.
  for (size_t i = 0; i + 1 < kGone; ++i) b->DeleteEndpoint("e" + std::to_string(i));
  auto before = loopCopy(*b);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->endpoints.size(), kGone + 1) << "one short of the count: nothing forgotten yet";
  b->DeleteEndpoint("e" + std::to_string(kGone - 1));
  b->DeleteEndpoint("e" + std::to_string(kGone));  // the one still held
  std::optional<LoopStats::Copy> after;
  // The loop may take a moment to forget, so its figures are read again for up to 200 rounds, 10
  // ms apart. A loop that does not answer ends the rounds at once, and the assertion after them
  // reports it.
  for (int i = 0; i < 200; ++i) {
    after = loopCopy(*b);
    if (!after || after->endpoints.size() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(after);
  ASSERT_EQ(after->endpoints.size(), 1u);
  EXPECT_EQ(after->endpoints[0].first, serials.back());
  // The 4096 forgotten endpoints had one connection each, and none of those may be lost from the
  // sum.
  EXPECT_EQ(after->forgotten.connections, kGone);
}

// The two copies stand for two loops that both served endpoint 1, with serials 42 and 43 no longer
// on the list.
TEST(Summarize, LoopsAreSummedAndGoneEndpointsCountOnlyInTheTotals) {
  const Endpoints list = numbered(2);
  LoopStats::Copy a, b;
  a.totals.accepted = 3;
  a.totals.ended[static_cast<size_t>(EndReason::kFinished)] = 2;
  b.totals.accepted = 4;
  b.totals.retried = 1;
  EndpointCounts one;
  one.connections = 1;
  one.sent = 5;
  a.endpoints = {{1, one}, {2, openOnly(1)}};
  b.endpoints = {{1, one}, {42, openOnly(0)}, {43, openOnly(2)}};
  b.forgotten.sent = 100;
  std::vector<std::vector<uint64_t>> forget;
  // Fills one list of serials for each copy, in the order of the copies, so that a loop is told
  // only of figures it holds itself.
  MetricsSnapshot m = Summarize(list, {a, b}, kMaxEndpointSeries, &forget);

  EXPECT_EQ(m.totals.accepted, 7u);
  EXPECT_EQ(m.totals.retried, 1u);
  EXPECT_EQ(m.totals.ended[static_cast<size_t>(EndReason::kFinished)], 2u);
  EXPECT_EQ(m.listed, 2u);
  ASSERT_EQ(m.endpoints.size(), 2u);
  // e2 has one open connection and e1 has none, so the order of the list is turned round.
  EXPECT_EQ(m.endpoints[0].id, "e2") << "the most open first";
  EXPECT_EQ(m.endpoints[0].counts.open, 1u);
  EXPECT_EQ(m.endpoints[1].id, "e1");
  EXPECT_EQ(m.endpoints[1].counts.connections, 2u);
  EXPECT_EQ(m.endpoints[1].counts.sent, 10u);
  // 42 and 43 are gone from the list: in the totals, never named.
  EXPECT_EQ(m.all.open, 3u);
  // Serial 1 sent 5 bytes on each loop, and loop b's forgotten sum adds 100.
  EXPECT_EQ(m.all.sent, 110u);
  EXPECT_EQ(m.all.connections, 2u);
  // Only the gone endpoint that holds no pair may be forgotten, by its loop.
  ASSERT_EQ(forget.size(), 2u);
  EXPECT_TRUE(forget[0].empty());
  EXPECT_EQ(forget[1], std::vector<uint64_t>{42});
}

TEST(Summarize, OnlyTheEndpointsWithTheMostOpenConnectionsAreNamed) {
  struct Case {
    const char* name;
    size_t endpoints;
    size_t max;
  };
  const Case cases[] = {{"fewer than the cap", 10, 20}, {"as many as the cap", 20, 20}, {"more", 1500, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Endpoints list = numbered(c.endpoints);
    // Endpoint i holds i % 7 pairs, spread over two loops.
    LoopStats::Copy a, b;
    for (size_t i = 1; i <= c.endpoints; ++i) {
      // Integer division leaves the odd pair to the second loop: for i = 5 the loops hold 2 and 3.
      // A ranking by either loop alone would go wrong.
      a.endpoints.emplace_back(i, openOnly(i % 7 / 2));
      b.endpoints.emplace_back(i, openOnly(i % 7 - i % 7 / 2));
    }
    MetricsSnapshot m = Summarize(list, {a, b}, c.max);
    ASSERT_EQ(m.endpoints.size(), std::min(c.endpoints, c.max));
    uint64_t all = 0;
    for (size_t i = 1; i <= c.endpoints; ++i) all += i % 7;
    EXPECT_EQ(m.all.open, all) << "the totals count the unnamed too";
    // Most open first; among equals, list order (ports rise with it).
    for (size_t i = 1; i < m.endpoints.size(); ++i) {
      const auto& before = m.endpoints[i - 1];
      const auto& after = m.endpoints[i];
      ASSERT_TRUE(before.counts.open > after.counts.open ||
                  (before.counts.open == after.counts.open && before.port < after.port))
          << i;
    }
    // None left out holds more than the least named.
    std::set<util::Int> named;
    for (const auto& s : m.endpoints) named.insert(s.port);
    // The order was checked just above, so the last one named is also the one with the fewest
    // open.
    const uint64_t least = m.endpoints.back().counts.open;
    for (size_t i = 1; i <= c.endpoints; ++i) {
      if (!named.count(static_cast<util::Int>(i))) {
        // Equal is allowed, since the cap can fall among equals. Of 1500 endpoints, 856 hold three
        // or more pairs and 215 hold two, so a cap of 1000 names 144 of those 215 and leaves 71
        // out.
        ASSERT_LE(i % 7, least) << i;
      }
    }
  }
}

TEST(EscapeLabelValue, EscapesWhatTheFormatNeedsAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Only the backslash, the quote and the line feed are escaped; tabs and carriage returns pass
  // through. Invalid UTF-8 becomes U+FFFD as raw bytes, one for a bad byte: the cut sequence E2 82
  // gives two, and the four bytes beyond U+10FFFF give four.
  const Case cases[] = {
      {"plain", "web-1", "web-1"},
      {"empty", "", ""},
      {"backslash", R"(a\b)", R"(a\\b)"},
      {"quote", R"(say "hi")", R"(say \"hi\")"},
      {"line feed", "a\nb", R"(a\nb)"},
      {"all three", "\\\"\n", R"(\\\"\n)"},
      {"other control characters kept", "a\tb\rc", "a\tb\rc"},
      {"two-byte UTF-8 kept", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"four-byte UTF-8 kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a byte that begins nothing", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"a lone continuation byte", "\x80", "\xEF\xBF\xBD"},
      {"a cut sequence at the end", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"an overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeLabelValue(c.in), c.want);
  }
}

// Each family once, HELP then TYPE then its samples, which all belong to it;
// the values where they were given.
TEST(RenderMetrics, EveryFamilyIsDescribedOnceBeforeItsSamples) {
  // Whatever is not set below keeps its default and must still be on the page: a reason not seen
  // shows as 0, and the budget limit as +Inf.
  MetricsSnapshot m;
  m.totals.accepted = 12;
  m.totals.ended[static_cast<size_t>(EndReason::kResetByEndpoint)] = 3;
  m.all.sent = 99;
  m.listed = 1;
  m.budgetInUse = 2;
  m.updates = {{200, 5}, {401, 1}};
  MetricsSnapshot::Series s{"we\"ird\\id\n", "::1", 8080, {}};
  s.counts.open = 4;
  s.counts.failed[static_cast<size_t>(DialFailReason::kLookupTimedOut)] = 6;
  m.endpoints.push_back(s);

  struct Want {
    const char* name;
    std::string line;
  };
  // The labels as they stand on the page. The id's line feed has become a backslash and an "n",
  // which keeps the sample on one line.
  const std::string labels = R"(id="we\"ird\\id\n",address="::1",port="8080")";
  const Want wants[] = {
      {"endpoint gauge", "portlark_endpoint_open_connections{" + labels + "} 4"},
      {"endpoint failure by reason", "portlark_endpoint_failed_dials_total{" + labels + ",reason=\"lookup_timed_out\"} 6"},
      {"accepted", "portlark_connections_accepted_total 12"},
      {"ended by reason", "portlark_connections_ended_total{reason=\"reset_by_endpoint\"} 3"},
      {"a reason not seen", "portlark_connections_ended_total{reason=\"idle_after_half_close\"} 0"},
      {"bytes total", "portlark_sent_bytes_total 99"},
      {"budget in use", "portlark_connection_budget_in_use 2"},
      {"an unbounded budget", "portlark_connection_budget_limit +Inf"},
      {"updates by answer", "portlark_update_requests_total{code=\"401\"} 1"},
  };
  const std::string page = RenderMetrics(m);
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    // The line feeds on both sides make this a match of the whole line, so a value of 3 is not
    // found in 30.
    EXPECT_NE(page.find("\n" + w.line + "\n"), std::string::npos) << page;
  }

  std::istringstream in(page);
  std::string line, family;
  std::set<std::string> described;
  bool typed = false;
  // A sample is a name of lower-case letters and underscores, labels if it has them, and a whole
  // number or +Inf.
  static const std::regex kSample(R"(([a-z_]+)(\{.*\})? (\+Inf|[0-9]+))");
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    if (line.starts_with("# HELP ")) {
      // "# HELP " is 7 characters long, so the family's name runs from there to the next space.
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(described.insert(family).second) << "described twice";
      // Cleared for each new family, so that a family without its own TYPE line fails at its first
      // sample instead of passing on the one before.
      typed = false;
    } else if (line.starts_with("# TYPE ")) {
      EXPECT_TRUE(line == "# TYPE " + family + " counter" || line == "# TYPE " + family + " gauge");
      typed = true;
    } else {
      std::smatch parts;
      ASSERT_TRUE(std::regex_match(line, parts, kSample));
      EXPECT_TRUE(typed);
      EXPECT_EQ(parts[1].str(), family);
    }
  }
  // The number of families on the page; it has to change whenever one is added or removed.
  EXPECT_EQ(described.size(), 18u);
}

}  // namespace
}  // namespace portlark::balancer
