// Dials to an endpoint that never answers: its SYNs are dropped (iptables in
// a network namespace of the test's own). Each connect has a deadline, one
// client's dials have one together, and a client that leaves meanwhile
// ends its dial at once.
#include "balancer/balancer.h"
#include "forwarding/budget.h"

#include "support/loopback.h"
#include "support/process.h"
#include "util/os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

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
using Clock = std::chrono::steady_clock;

class DialDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::IgnoreBrokenPipe();
    if (!testing::UsePrivateNetwork()) GTEST_SKIP() << "no network namespace for a firewall rule of our own";
  }

  // An endpoint on a loopback port whose SYNs are dropped, so a connect to
  // it neither succeeds nor fails.
  Endpoint deadEndpoint(const std::string& id) {
    uint16_t port = testing::FreePortOutsideEphemeralRange();
    testing::ChildProcess rule({"/usr/sbin/iptables", "-A", "INPUT", "-i", "lo", "-p", "tcp", "--dport",
                                std::to_string(port), "--syn", "-j", "DROP"});
    auto done = rule.Wait();
    EXPECT_EQ(done.status, 0) << done.err;
    return {id, "127.0.0.1", port};
  }

  LogCapture log_;
};

TEST_F(DialDeadlineTest, AClientDialledOnlyToDeadEndpointsIsClosedAtTheDeadlines) {
  // One connect gives up after 5 s; a client's dials together after 10 s,
  // however many endpoints are left to try.
  struct Case {
    const char* name;
    int dead;
    std::chrono::seconds within;
  };
  const Case cases[] = {
      {"one dead endpoint: one connect's deadline", 1, 8s},
      {"three dead endpoints: the client's deadline, short of three connects'", 3, 13s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Endpoint> dead;
    for (int i = 0; i < c.dead; ++i) dead.push_back(deadEndpoint("dead" + std::to_string(i)));
    RunningBalancer lb(Endpoints(dead), "round_robin");
    ASSERT_TRUE(lb.Listening());
    auto start = Clock::now();
    Conn client = Conn::Dial(lb.Port());
    ASSERT_TRUE(client.valid());
    End how = client.WaitEnd(c.within);
    EXPECT_NE(how, End::kTimeout) << "the client was still held after " << c.within.count() << " s";
    EXPECT_GE(Clock::now() - start, 4s) << "closed before any connect could time out";
    EXPECT_TRUE(log_.WaitFor([&](const std::string& l) {
      return l.starts_with("dial tcp 127.0.0.1:") &&
             (l.find("timed out") != std::string::npos || l.find("i/o timeout") != std::string::npos);
    })) << log_.Dump();
    // Counted as it ended: every try timed out, the last of them too.
    auto m = GatherNow(*lb.operator->());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->totals.ended[static_cast<size_t>(EndReason::kDialTimedOut)], 1u);
    EXPECT_EQ(m->all.failed[static_cast<size_t>(DialFailReason::kTimedOut)], std::min<uint64_t>(c.dead, 2))
        << "one connect's 5 s each, within the client's 10 s";
    EXPECT_EQ(m->all.open, 0u);
  }
}

TEST_F(DialDeadlineTest, ADeadEndpointBesideAHealthyOneCostsNoClient) {
  GreetingEndpoint healthy("one");
  RunningBalancer lb(Endpoints({deadEndpoint("dead"), healthy.Endpoint("healthy")}), "round_robin");
  ASSERT_TRUE(lb.Listening());

  // The first clients, half of them sent to the dead endpoint, reach the
  // healthy one once their connect there has timed out.
  constexpr int kFirst = 6;
  std::vector<Conn> first;
  for (int i = 0; i < kFirst; ++i) first.push_back(Conn::Dial(lb.Port()));
  for (auto& c : first) {
    End how;
    EXPECT_EQ(c.ReadToEnd(&how, 12s), "one");
    EXPECT_EQ(how, End::kEof);
  }
  // Three failed dials have set the dead endpoint aside: the next clients
  // go straight to the healthy one, none waits out a connect.
  EXPECT_TRUE(log_.WaitForExact("Endpoint 127.0.0.1:" + std::to_string(lb->Snapshot()[0].Port) +
                                " set aside after 3 failed dials in a row"))
      << log_.Dump();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Conn c = Conn::Dial(lb.Port());
    End how;
    EXPECT_EQ(c.ReadToEnd(&how, 3s), "one") << "a client waited on the endpoint set aside";
  }
}

TEST_F(DialDeadlineTest, AClientThatLeavesDuringTheDialFreesItsPlaceAtOnce) {
  struct Case {
    const char* name;
    bool reset;
  };
  const Case cases[] = {{"clients close", false}, {"clients reset", true}};
  RunningBalancer lb(Endpoints({deadEndpoint("dead")}));
  ASSERT_TRUE(lb.Listening());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int socketsBefore = testing::SocketCount();
    constexpr size_t kClients = 20;
    std::vector<Conn> clients;
    for (size_t i = 0; i < kClients; ++i) clients.push_back(Conn::Dial(lb.Port()));
    ASSERT_TRUE(Eventually([&] { return PairBudget::Get().Held() == kClients; }, 2s)) << PairBudget::Get().Held();
    for (auto& client : clients) c.reset ? client.Reset() : client.Close();
    // Well before the connects' deadline of 5 s.
    EXPECT_TRUE(Eventually([&] { return PairBudget::Get().Held() == 0; }, 2s))
        << PairBudget::Get().Held() << " places still held";
    // The accepted sockets and those dialled for them are closed too.
    EXPECT_TRUE(Eventually([&] { return testing::SocketCount() == socketsBefore; }, 2s))
        << testing::SocketCount() << " sockets, " << socketsBefore << " before";
    // Each counted as a client that left, none as a failed dial.
    auto m = GatherNow(*lb.operator->());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->totals.ended[static_cast<size_t>(EndReason::kClientLeft)], kClients * (&c - cases + 1));
    EXPECT_EQ(m->all.open, 0u);
    EXPECT_EQ(m->all.failed[static_cast<size_t>(DialFailReason::kTimedOut)], 0u);
  }
}

}  // namespace
}  // namespace portlark::balancer
