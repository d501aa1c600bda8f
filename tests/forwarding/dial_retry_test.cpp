// A dial that is refused goes to another endpoint; an endpoint that keeps
// refusing is set aside, and its failures are logged without a flood.
#include "balancer/balancer.h"

#include "support/loopback.h"
#include "util/os.h"
#include "util/util.h"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace portlark::balancer {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::End;
using testing::GreetingEndpoint;
using testing::LogCapture;
using testing::RunningBalancer;
using Clock = std::chrono::steady_clock;

// Ports nobody listens on: taken from the system, then let go.
Endpoint refusing(const std::string& id) {
  auto port = util::RandomPort();
  EXPECT_TRUE(port.ok());
  return {id, "127.0.0.1", port.ok() ? *port : 1};
}

std::string refusedLine(const Endpoint& e) {
  return "dial tcp " + e.Addr() + ": connect: " + boost::system::error_code(boost::asio::error::connection_refused).message();
}

class DialRetryTest : public ::testing::Test {
 protected:
  void SetUp() override { util::IgnoreBrokenPipe(); }
  LogCapture log_;
};

TEST_F(DialRetryTest, AClientRefusedByOneEndpointIsServedByAnother) {
  for (const char* policy : {"random", "round_robin"}) {
    SCOPED_TRACE(policy);
    LogCapture log;
    GreetingEndpoint healthy("one");
    Endpoint refused = refusing("refused");
    RunningBalancer lb(Endpoints({refused, healthy.Endpoint("healthy")}), policy);
    ASSERT_TRUE(lb.Listening());
    constexpr int kClients = 40;
    int served = 0;
    for (int i = 0; i < kClients; ++i) {
      Conn c = Conn::Dial(lb.Port());
      End how;
      served += c.ReadToEnd(&how) == "one" && how == End::kEof;
    }
    EXPECT_EQ(served, kClients);
    EXPECT_EQ(healthy.Served(), kClients);
    // Set aside once, and then left alone: the log has no line per client.
    EXPECT_EQ(log.CountExact("Endpoint " + refused.Addr() + " set aside after 3 failed dials in a row"), 1u)
        << log.Dump();
    EXPECT_LE(log.Count([&](const std::string& l) { return l.starts_with(refusedLine(refused)); }), 3u) << log.Dump();
  }
}

TEST_F(DialRetryTest, AClientIsTriedAtMostThreeEndpointsEachOnce) {
  struct Case {
    const char* name;
    int endpoints;
    size_t tries;
  };
  const Case cases[] = {{"two endpoints", 2, 2}, {"four endpoints", 4, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::vector<Endpoint> refused;
    for (int i = 0; i < c.endpoints; ++i) refused.push_back(refusing("r" + std::to_string(i)));
    RunningBalancer lb{Endpoints(refused)};
    Conn client = Conn::Dial(lb.Port());
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(client.WaitEnd(), End::kEof);
    // The first failure of each endpoint is logged at once.
    std::set<std::string> tried;
    for (const auto& e : refused) {
      if (log.CountExact(refusedLine(e)) > 0) tried.insert(e.Addr());
    }
    EXPECT_EQ(tried.size(), c.tries) << log.Dump();
  }
}

TEST_F(DialRetryTest, FailedDialsAreLoggedAtMostOnceASecondPerEndpoint) {
  // The only endpoint refuses: set aside, it is still used, since the pool
  // never empties by that rule, and every client fails.
  Endpoint refused = refusing("refused");
  RunningBalancer lb(Endpoints({refused}));
  auto start = Clock::now();
  constexpr int kClients = 30;
  for (int i = 0; i < kClients; ++i) {
    Conn c = Conn::Dial(lb.Port());
    EXPECT_EQ(c.WaitEnd(), End::kEof);
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  auto failures = [&] { return log_.Count([&](const std::string& l) { return l.starts_with(refusedLine(refused)); }); };
  EXPECT_LE(failures(), static_cast<size_t>(seconds) + 1) << log_.Dump();
  // The next line, a second on, counts those left out.
  std::this_thread::sleep_for(1100ms);
  Conn last = Conn::Dial(lb.Port());
  EXPECT_EQ(last.WaitEnd(), End::kEof);
  EXPECT_TRUE(log_.WaitFor([&](const std::string& l) {
    return l.starts_with(refusedLine(refused) + " (and ") && l.ends_with(" more failed dials since the last line)");
  })) << log_.Dump();
  EXPECT_EQ(log_.CountExact("Endpoint " + refused.Addr() + " set aside after 3 failed dials in a row"), 1u);
}

}  // namespace
}  // namespace portlark::balancer
