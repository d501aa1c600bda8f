// least_conn over real pairs: clients go to the endpoint holding fewer open
// connections, and every way a pair ends gives its count back.
#include "support/connection_pair_fixture.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portlark::balancer::pairtest {
namespace {

using testing::GreetingEndpoint;

int64_t openOn(RunningBalancer& lb, const std::string& id) {
  const Endpoint* e = lb->Snapshot().Find(id);
  return e && e->Open ? e->Open->load() : -1;
}

class LeastConnTest : public ::testing::TestWithParam<CopyPath> {
 protected:
  void SetUp() override {
    util::IgnoreBrokenPipe();
    UseBufferedCopyForTesting(GetParam() == CopyPath::kBuffered);
  }
  void TearDown() override { UseBufferedCopyForTesting(false); }
  testing::LogCapture log_;
};

// One endpoint ends each connection at once, the other holds every one it
// gets. Counting open connections, the holder gets one and the rest go to
// the quick one; drawing at random, the holder piles up about half.
TEST_P(LeastConnTest, LongConnectionsDoNotPileOntoTheSlowEndpoint) {
  struct Case {
    const char* policy;
    bool balanced;
  };
  const Case cases[] = {{"least_conn", true}, {"random", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    GreetingEndpoint quick("quick");
    TestListener slow;
    RunningBalancer lb(Endpoints({quick.Endpoint("quick"), slow.Endpoint("slow")}), c.policy);
    ASSERT_TRUE(lb.Listening());
    constexpr int kClients = 24;
    std::vector<Piped> held;
    for (int i = 0; i < kClients; ++i) {
      int served = quick.Served();
      Piped p;
      p.client = Conn::Dial(lb.Port());
      ASSERT_TRUE(p.client.valid());
      for (int turn = 0; turn < 500 && quick.Served() == served && !p.backend.valid(); ++turn) {
        p.backend = slow.Accept(10ms);
      }
      ASSERT_TRUE(quick.Served() > served || p.backend.valid()) << "neither endpoint got client " << i;
      if (p.backend.valid()) {
        expectExchange(p);
        held.push_back(std::move(p));
      } else {
        End how;
        EXPECT_EQ(p.client.ReadToEnd(&how), "quick");
        p.client.Close();
      }
      if (c.balanced) {
        // The quick one's pair is gone before the next client comes.
        ASSERT_TRUE(Eventually([&] { return openOn(lb, "quick") == 0; })) << openOn(lb, "quick");
        EXPECT_EQ(openOn(lb, "slow"), static_cast<int64_t>(held.size()));
      }
    }
    if (c.balanced) {
      EXPECT_LE(held.size(), 1u);
    } else {
      EXPECT_GT(held.size(), 3u);
    }
    held.clear();
    if (c.balanced) {
      EXPECT_TRUE(Eventually([&] { return openOn(lb, "slow") == 0; })) << openOn(lb, "slow");
    }
  }
}

// Dials refused and retried elsewhere, resets from either side, orderly
// ends: afterwards no endpoint counts a connection, and the refusing one
// never counted more than the dial under way.
TEST_P(LeastConnTest, EveryEndingGivesTheCountBack) {
  auto port = util::RandomPort();
  ASSERT_TRUE(port.ok());
  Endpoint refused{"refused", "127.0.0.1", *port};
  TestListener held;
  RunningBalancer lb(Endpoints({refused, held.Endpoint("held")}), "least_conn");
  ASSERT_TRUE(lb.Listening());
  enum class Ending { kClientCloses, kEndpointCloses, kClientResets, kEndpointResets };
  const Ending endings[] = {Ending::kClientCloses, Ending::kEndpointCloses, Ending::kClientResets,
                            Ending::kEndpointResets};
  std::vector<Piped> open;
  for (int i = 0; i < 12; ++i) {
    Piped p;
    p.client = Conn::Dial(lb.Port());
    p.backend = held.Accept();
    ASSERT_TRUE(p.client.valid() && p.backend.valid());
    expectExchange(p);
    open.push_back(std::move(p));
    EXPECT_EQ(openOn(lb, "held"), static_cast<int64_t>(open.size()));
    EXPECT_EQ(openOn(lb, "refused"), 0);
  }
  for (size_t i = 0; i < open.size(); ++i) {
    Piped& p = open[i];
    switch (endings[i % 4]) {
      case Ending::kClientCloses:
        p.client.Close();
        p.backend.WaitEnd();
        break;
      case Ending::kEndpointCloses:
        p.backend.Close();
        p.client.WaitEnd();
        break;
      case Ending::kClientResets:
        p.client.Reset();
        p.backend.WaitEnd();
        break;
      case Ending::kEndpointResets:
        p.backend.Reset();
        p.client.WaitEnd();
        break;
    }
  }
  open.clear();
  EXPECT_TRUE(Eventually([&] { return openOn(lb, "held") == 0; })) << openOn(lb, "held");
  EXPECT_EQ(openOn(lb, "refused"), 0);
}

// A connection to an endpoint that is removed, or replaced by another
// address, counts down its own endpoint's count when it ends later; the
// endpoint sent again unchanged keeps its count.
TEST_P(LeastConnTest, RemovedAndReplacedEndpointsKeepTheirCountsRight) {
  TestListener first;
  TestListener second;
  RunningBalancer lb(Endpoints({first.Endpoint("a")}), "least_conn");
  ASSERT_TRUE(lb.Listening());
  Piped p;
  p.client = Conn::Dial(lb.Port());
  p.backend = first.Accept();
  ASSERT_TRUE(p.client.valid() && p.backend.valid());
  expectExchange(p);
  EXPECT_EQ(openOn(lb, "a"), 1);
  lb->AddEndpoint(first.Endpoint("a"));  // the same again
  EXPECT_EQ(openOn(lb, "a"), 1);
  lb->AddEndpoint(second.Endpoint("a"));  // another address under the id
  EXPECT_EQ(openOn(lb, "a"), 0);
  Piped q;
  q.client = Conn::Dial(lb.Port());
  q.backend = second.Accept();
  ASSERT_TRUE(q.client.valid() && q.backend.valid());
  expectExchange(q);
  EXPECT_EQ(openOn(lb, "a"), 1);
  lb->DeleteEndpoint("a");
  EXPECT_EQ(openOn(lb, "a"), -1);
  p.client.Close();
  p.backend.WaitEnd();
  q.client.Close();
  q.backend.WaitEnd();
  lb->AddEndpoint(second.Endpoint("a"));
  EXPECT_EQ(openOn(lb, "a"), 0);
  expectExchange(p = Piped{Conn::Dial(lb.Port()), second.Accept()});
  EXPECT_EQ(openOn(lb, "a"), 1);
}

#if defined(__linux__)
INSTANTIATE_TEST_SUITE_P(CopyPaths, LeastConnTest, ::testing::Values(CopyPath::kSplice, CopyPath::kBuffered), pathName);
#else
INSTANTIATE_TEST_SUITE_P(CopyPaths, LeastConnTest, ::testing::Values(CopyPath::kBuffered), pathName);
#endif

}  // namespace
}  // namespace portlark::balancer::pairtest
