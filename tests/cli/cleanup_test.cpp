// The interrupt trap and the clean-up actions: what the program prints and
// sends to a fake engine when it is interrupted or terminated, and the trap's
// exit request within this process.
#include "cli/cleanup.h"

#include "container_fixture.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <csignal>
#include <set>
#include <string>
#include <vector>

namespace portlark::testing {
namespace {

namespace json = boost::json;

constexpr const char* kForwarding = "Forwarding 8080 to 80 in containers with label=tier=web\n";
constexpr const char* kInterrupted = "OS Interrupt signal received. Performing cleanup...Done.\n";

// A label-filtered run past set-up, with its trap armed; c1 is attached.
std::unique_ptr<ChildProcess> armedRun(ContainerModeEngine& e) {
  e.Add({"c1", "10.0.0.1", {{"tier", "web"}}});
  e.Engine().On("GET", "/networks/net-1",
                Reply::Json(200, R"({"Id":"net-1","Containers":{"balancer-1":{},"c1":{}}})"));
  auto p = e.Run({"8080", "80", "label=tier=web"});
  EXPECT_TRUE(p->WaitForStdout(kForwarding));
  EXPECT_TRUE(e.WaitFor("GET", "/events"));  // the monitor's, which may come late
  EXPECT_TRUE(WaitUntilTrapped(p->Pid()));
  return p;
}

std::vector<std::string> routesFrom(const ContainerModeEngine& e, size_t first) {
  auto all = e.Routes();
  return {all.begin() + static_cast<long>(std::min(first, all.size())), all.end()};
}

TEST(CleanupTest, InterruptOrTerminationRemovesTheNetworkThenKillsTheBalancer) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    ContainerModeEngine e;
    auto p = armedRun(e);
    const size_t before = e.Routes().size();
    p->Signal(sig);
    auto r = p->Wait();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kForwarding) + kInterrupted);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> want = {"GET /networks/net-1", "POST /networks/net-1/disconnect",
                                           "POST /networks/net-1/disconnect", "DELETE /networks/net-1",
                                           "POST /containers/balancer-1/kill"};
    EXPECT_EQ(routesFrom(e, before), want);
    std::set<std::string> detached;
    for (const auto& d : e.Engine().Requests("POST", "/networks/net-1/disconnect")) {
      EXPECT_EQ(d.Json().at("Force"), json::value(true));
      detached.insert(std::string(d.Json().at("Container").as_string()));
    }
    EXPECT_EQ(detached, (std::set<std::string>{"balancer-1", "c1"}));
  }
}

// Signals during the clean-up find the trap taken: they neither end the
// process nor start the clean-up again.
TEST(CleanupTest, FurtherSignalsDuringCleanUpChangeNothing) {
  ContainerModeEngine e;
  auto p = armedRun(e);
  auto inspect = StreamHandle::Make();
  e.Engine().On("GET", "/networks/net-1", Reply::Held(inspect));

  p->Signal(SIGINT);
  ASSERT_TRUE(inspect->WaitOpened());
  for (int sig : {SIGINT, SIGTERM, SIGINT}) p->Signal(sig);
  ASSERT_TRUE(p->Running());
  inspect->Push(R"({"Id":"net-1","Containers":{}})");
  inspect->End();
  auto r = p->Wait();

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kForwarding) + kInterrupted);
  EXPECT_EQ(e.Count("GET", "/networks/net-1"), 1u);
  EXPECT_EQ(e.Count("DELETE", "/networks/net-1"), 1u);
  EXPECT_EQ(e.Count("POST", "/containers/balancer-1/kill"), 1u);
}

// A failing action reports nothing and does not stop the next one.
TEST(CleanupTest, FailedTearDownStillKillsTheBalancerQuietly) {
  struct Case {
    const char* name;
    const char* method;
    const char* route;
    size_t deletes;
  };
  const Case cases[] = {
      {"network inspect fails", "GET", "/networks/net-1", 0},
      {"network removal fails", "DELETE", "/networks/net-1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerModeEngine e;
    auto p = armedRun(e);
    e.Engine().On(c.method, c.route, Reply::Json(500, R"({"message":"refused"})"));
    e.Engine().On("POST", "/containers/balancer-1/kill", Reply::Json(500, R"({"message":"not running"})"));
    p->Signal(SIGTERM);
    auto r = p->Wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kForwarding) + kInterrupted);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(e.Count("DELETE", "/networks/net-1"), c.deletes);
    EXPECT_EQ(e.Count("POST", "/containers/balancer-1/kill"), 1u);
  }
}

// Host mode leaves the signals at their default action.
TEST(CleanupTest, HostModeIsEndedByTheSignalItself) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto port = util::RandomPort();
    ASSERT_TRUE(port.ok());
    ChildProcess p({kProgram, "--host", "--remote-client", std::to_string(*port)});
    ASSERT_TRUE(p.WaitForStdout("Forwarding")) << p.Stderr();
    EXPECT_FALSE(Catches(p.Pid(), SIGINT));
    EXPECT_FALSE(Catches(p.Pid(), SIGTERM));
    p.Signal(sig);
    auto r = p.Wait();
    EXPECT_EQ(r.status, -sig);
    EXPECT_EQ(r.out.find("OS Interrupt"), std::string::npos);
  }
}

// The exit request runs the same clean-up without a word, and takes the trap
// as a signal would: a signal afterwards is swallowed.
TEST(CleanupTest, ExitRequestCleansUpSilentlyAndTakesTheTrap) {
  std::vector<int> ran;
  std::mutex ranLock;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard hold(ranLock);
      ran.push_back(n);
    };
  };
  cli::cleanUpFuncs = {record(1), record(2), record(3)};

  std::promise<void> request;
  ::testing::internal::CaptureStdout();
  auto done = cli::trapInterrupts(request.get_future());
  request.set_value();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // This process would end here if the signal still had its default action.
  std::raise(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  {
    std::lock_guard hold(ranLock);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  }
  cli::cleanUpFuncs.clear();
}

}  // namespace
}  // namespace portlark::testing
