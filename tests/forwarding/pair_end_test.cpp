// Why each pair ended, as the loops count it: every reason provoked once on
// a balancer of its own, with the endpoint's figures beside it.
#include "balancer/balancer.h"
#include "forwarding/pair_settings.h"
#include "update_service/metrics.h"

#include "support/loopback.h"
#include "util/os.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace portlark::balancer {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::End;
using testing::Eventually;
using testing::GatherNow;
using testing::GreetingEndpoint;
using testing::LogCapture;
using testing::RunningBalancer;
using testing::TestListener;

// Drives one client, or twelve in turn, through a live balancer on loopback and checks the
// counters it leaves behind. The first test is a table: each row picks an endpoint setup and a
// script for both ends of the connection, then states the figures expected. Counters are read
// through a helper that polls until enough pairs have ended, because the loops count an end on
// their own time. The second test mixes a refusing endpoint with a healthy one and ties refusals
// to retries. This constant is one past the last failure index, so a row using it matches no slot
// and expects zero in each.
constexpr size_t kNoFailure = kDialFailReasons;

uint64_t endedIn(const MetricsSnapshot& m) {
  uint64_t n = 0;
  for (uint64_t e : m.totals.ended) n += e;
  return n;
}

// Waits until `n` pairs have ended; the figures then.
std::optional<MetricsSnapshot> afterEnds(Balancer& b, uint64_t n) {
  // Each poll overwrites the snapshot, so what is returned is the very one that met the condition.
  // A poll that yields no snapshot counts as not there yet. The test is "at least n", so callers
  // check exact totals themselves.
  std::optional<MetricsSnapshot> m;
  bool ended = Eventually([&] {
    m = GatherNow(b);
    return m && endedIn(*m) >= n;
  });
  if (!ended) return std::nullopt;
  return m;
}

Endpoint refusing() {
  // If no port can be had, the expectation records the failure and port 1 stands in, so the
  // function still returns an endpoint.
  auto port = util::RandomPort();
  EXPECT_TRUE(port.ok());
  return {"refusing", "127.0.0.1", port.ok() ? *port : 1};
}

class PairEndTest : public ::testing::Test {
 protected:
  void SetUp() override { util::IgnoreBrokenPipe(); }
  // The quiet limit outlives a test unless it is cleared. Doing it here covers a test that an
  // ASSERT ends early.
  void TearDown() override { SetHalfClosedQuietLimitForTesting(std::nullopt); }
  LogCapture log_;
};

TEST_F(PairEndTest, EachWayAPairEndsIsCountedOnceUnderItsReason) {
  enum class Kind { kListening, kRefusing, kUnresolvable, kBadPort, kNone };
  struct Case {
    const char* name;
    Kind kind;
    // Plays the client and, for kListening, the endpoint.
    std::function<void(Conn& client, TestListener* endpoint)> play;
    EndReason end;
    uint64_t connections;
    // Used as an index into the endpoint's failure counts, separate from the pair's end reason
    // above.
    size_t failed;  // the dial failure counted on the endpoint, kNoFailure for none
    // Stream bytes only: the row with a PROXY header expects 3 for "bye", although the endpoint
    // reads the header as well.
    uint64_t sent, received;  // the client's bytes and the endpoint's, as counted
    ProxyProtocol proxy = ProxyProtocol::kOff;
  };
  const Case cases[] = {
      {"both sides end their streams", Kind::kListening,
       [](Conn& client, TestListener* endpoint) {
         Conn e = endpoint->Accept();
         ASSERT_TRUE(e.SendAll("hello"));
         // The endpoint ends its side first, and "bye" must still get through the other way. That
         // gives 3 bytes sent and 5 received.
         e.ShutdownWrite();
         End how;
         EXPECT_EQ(client.ReadToEnd(&how), "hello");
         EXPECT_EQ(how, End::kEof);
         ASSERT_TRUE(client.SendAll("bye"));
         client.ShutdownWrite();
         EXPECT_EQ(e.ReadToEnd(&how), "bye");
         EXPECT_EQ(how, End::kEof);
       },
       EndReason::kFinished, 1, kNoFailure, 3, 5},
      {"both sides end, the endpoint's stream opened with a PROXY header", Kind::kListening,
       [](Conn& client, TestListener* endpoint) {
         Conn e = endpoint->Accept();
         ASSERT_TRUE(client.SendAll("bye"));
         client.ShutdownWrite();
         End how;
         const std::string got = e.ReadToEnd(&how);
         // The header carries ports that differ from run to run, so only its opening and what
         // follows it are compared.
         EXPECT_TRUE(got.starts_with("PROXY TCP4 ") && got.ends_with("\r\nbye")) << got;
         e.ShutdownWrite();
         EXPECT_EQ(client.ReadToEnd(&how), "");
         EXPECT_EQ(how, End::kEof);
       },
       EndReason::kFinished, 1, kNoFailure, 3, 0, ProxyProtocol::kV1},
      {"the endpoint resets", Kind::kListening,
       [](Conn& client, TestListener* endpoint) {
         Conn e = endpoint->Accept();
         ASSERT_TRUE(client.SendAll("abc"));
         // Reading the bytes before resetting proves they crossed the balancer. A reset sent
         // earlier could discard them and make the expected count of 3 uncertain.
         EXPECT_EQ(e.Read(3), "abc");
         e.Reset();
         EXPECT_TRUE(client.EndedByReset(client.WaitEnd()));
       },
       EndReason::kResetByEndpoint, 1, kNoFailure, 3, 0},
      {"the client resets", Kind::kListening,
       [](Conn& client, TestListener* endpoint) {
         Conn e = endpoint->Accept();
         ASSERT_TRUE(e.SendAll("xy"));
         // The client takes both bytes before it resets, so the count of 2 received does not
         // depend on timing.
         EXPECT_EQ(client.Read(2), "xy");
         client.Reset();
         EXPECT_TRUE(e.EndedByReset(e.WaitEnd()));
       },
       EndReason::kResetByClient, 1, kNoFailure, 0, 2},
      {"half-closed and then quiet", Kind::kListening,
       [](Conn& client, TestListener* endpoint) {
         Conn e = endpoint->Accept();
         client.ShutdownWrite();
         // Seeing the end of stream here shows that the half-close has passed through the
         // balancer, after which neither side does anything more.
         EXPECT_EQ(e.WaitEnd(), End::kEof);
         // The endpoint neither sends nor closes: the balancer ends the pair.
         EXPECT_NE(client.WaitEnd(5s), End::kTimeout);
       },
       EndReason::kIdleAfterHalfClose, 1, kNoFailure, 0, 0},
      {"the only endpoint refuses", Kind::kRefusing,
       [](Conn& client, TestListener*) { EXPECT_NE(client.WaitEnd(), End::kTimeout); },
       EndReason::kDialRefused, 0, static_cast<size_t>(DialFailReason::kRefused), 0, 0},
      {"the only endpoint's name is unknown", Kind::kUnresolvable,
       [](Conn& client, TestListener*) { EXPECT_NE(client.WaitEnd(12s), End::kTimeout); },
       EndReason::kLookupFailed, 0, static_cast<size_t>(DialFailReason::kLookupFailed), 0, 0},
      {"the only endpoint cannot be dialled", Kind::kBadPort,
       [](Conn& client, TestListener*) { EXPECT_NE(client.WaitEnd(), End::kTimeout); },
       EndReason::kDialFailed, 0, static_cast<size_t>(DialFailReason::kOther), 0, 0},
      {"no endpoint at all", Kind::kNone,
       [](Conn& client, TestListener*) { EXPECT_NE(client.WaitEnd(), End::kTimeout); },
       EndReason::kNoEndpoint, 0, kNoFailure, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Applies to each row, so scripts that end one side first must carry on within 200 ms. It is
    // also far below the 5 s the quiet row waits.
    SetHalfClosedQuietLimitForTesting(200ms);
    std::unique_ptr<TestListener> listening;
    std::vector<Endpoint> list;
    switch (c.kind) {
      case Kind::kListening:
        listening = std::make_unique<TestListener>();
        list.push_back(listening->Endpoint("only"));
        break;
      case Kind::kRefusing: list.push_back(refusing()); break;
      // Names under .invalid are never found.
      case Kind::kUnresolvable: list.push_back({"unknown", "portlark-test.invalid", 80}); break;
      // 70000 is above 65535, the highest TCP port, so no connection can be tried and the failure
      // falls under the catch-all reason.
      case Kind::kBadPort: list.push_back({"bad", "127.0.0.1", 70000}); break;
      case Kind::kNone: break;
    }
    // A new balancer for each row starts its figures from zero, which lets the checks below ask
    // for exactly 1.
    RunningBalancer lb(Endpoints(list), "random", 0, c.proxy);
    ASSERT_TRUE(lb.Listening());
    {
      Conn client = Conn::Dial(lb.Port());
      ASSERT_TRUE(client.valid());
      // The listener pointer is null for kinds other than kListening, and their scripts ignore it.
      // An ASSERT inside a script returns from the script alone, so the checks below still run.
      // The client is destroyed at the end of this block, before the wait.
      c.play(client, listening.get());
    }
    auto m = afterEnds(*lb.operator->(), 1);
    ASSERT_TRUE(m) << "the pair was never counted as ended";
    EXPECT_EQ(m->totals.accepted, 1u);
    for (size_t r = 0; r < kEndReasons; ++r) {
      SCOPED_TRACE(NameOf(static_cast<EndReason>(r)));
      EXPECT_EQ(m->totals.ended[r], r == static_cast<size_t>(c.end) ? 1u : 0u);
    }
    // With at most one endpoint there is nowhere else to go, so a failed dial ends the pair
    // without counting as a retry.
    EXPECT_EQ(m->totals.retried, 0u);
    EXPECT_EQ(m->all.open, 0u);
    ASSERT_EQ(m->endpoints.size(), list.size());
    // Without endpoints there is no first entry to read.
    if (list.empty()) continue;
    const EndpointCounts& e = m->endpoints[0].counts;
    EXPECT_EQ(e.open, 0u);
    EXPECT_EQ(e.connections, c.connections);
    for (size_t r = 0; r < kDialFailReasons; ++r) {
      SCOPED_TRACE(NameOf(static_cast<DialFailReason>(r)));
      EXPECT_EQ(e.failed[r], r == c.failed ? 1u : 0u);
    }
    EXPECT_EQ(e.sent, c.sent);
    EXPECT_EQ(e.received, c.received);
    EXPECT_EQ(m->all, e) << "one endpoint: its figures are the totals";
  }
}

// Clients first sent to a refusing endpoint are dialled on to the healthy
// one: every failure is one retry, and every client is served.
TEST_F(PairEndTest, EveryRefusedTryIsRetriedAndCounted) {
  GreetingEndpoint healthy("one");
  const Endpoint refused = refusing();
  RunningBalancer lb(Endpoints({refused, healthy.Endpoint("healthy")}), "random");
  ASSERT_TRUE(lb.Listening());
  constexpr uint64_t kClients = 12;
  // Clients come one after another, each reading its greeting to the end before the next one
  // dials.
  for (uint64_t i = 0; i < kClients; ++i) {
    Conn c = Conn::Dial(lb.Port());
    End how;
    EXPECT_EQ(c.ReadToEnd(&how), "one");
  }
  auto m = afterEnds(*lb.operator->(), kClients);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->endpoints.size(), 2u);
  // Entries are picked by id, so the test does not depend on their order in the snapshot.
  const auto& byRefusing = m->endpoints[0].id == "refusing" ? m->endpoints[0] : m->endpoints[1];
  const auto& byHealthy = m->endpoints[0].id == "healthy" ? m->endpoints[0] : m->endpoints[1];
  const uint64_t refusals = byRefusing.counts.failed[static_cast<size_t>(DialFailReason::kRefused)];
  EXPECT_GE(refusals, 1u) << "no client was sent to the refusing endpoint first; the draw is random but 12 "
                             "clients all missing it is one in 4096";
  EXPECT_LE(refusals, kFailuresToSetAside) << "set aside after three";
  // A refused try adds one failure and one retry, and the client moves on. If 3 clients drew the
  // refusing endpoint first, both figures are 3 while the healthy endpoint still has 12
  // connections.
  EXPECT_EQ(m->totals.retried, refusals);
  EXPECT_EQ(byHealthy.counts.connections, kClients);
  EXPECT_EQ(byRefusing.counts.connections, 0u);
  EXPECT_EQ(m->totals.accepted, kClients);
  // A client closes as soon as it has read the greeting, without ending its own stream first, so
  // either reason is accepted. Together they must make 12, which leaves no pair ended by a
  // refusal.
  EXPECT_EQ(m->totals.ended[static_cast<size_t>(EndReason::kFinished)] +
                m->totals.ended[static_cast<size_t>(EndReason::kResetByClient)],
            kClients);
  // The greeting "one" is 3 bytes, so 12 clients make 36, and the refused tries add nothing.
  EXPECT_EQ(m->all.received, 3 * kClients);
}

}  // namespace
}  // namespace portlark::balancer
