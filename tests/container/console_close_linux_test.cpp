// A terminal that went away (SIGHUP: a closed SSH session or terminal
// window) ends a container-mode run with the usual clean-up and lines, but
// within a few seconds, however the daemon answers: the user's containers
// are detached first, and what the deadline left is logged.
#include "container/run.h"

#include "support/container_fixture.h"
#include "support/metrics_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace portlark::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kForwarding = "Forwarding 8080 to 80 in containers with label=tier=web\n";
constexpr const char* kInterrupted = "OS Interrupt signal received. Performing cleanup...Done.\n";
// Something is left, named in the lines, and the status is 1.
constexpr const char* kIncomplete = "OS Interrupt signal received. Performing cleanup...Incomplete.\n";
// Past the budget: the process's start and end on a loaded machine.
constexpr std::chrono::milliseconds kSlack{1500};

std::vector<std::string> detachedInOrder(ContainerModeEngine& e) {
  std::vector<std::string> out;
  for (const auto& d : e.Engine().Requests("POST", "/networks/net-1/disconnect")) {
    out.push_back(std::string(d.Json().at("Container").as_string()));
  }
  return out;
}

bool hasLine(const std::string& err, const std::string& line) {
  auto lines = LogLines(err);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The signal to the end, and what the run printed.
struct Ending {
  ProcessResult result;
  Clock::duration took;
};

Ending hangUp(ChildProcess& p) {
  const auto start = Clock::now();
  p.Signal(SIGHUP);
  auto r = p.Wait(std::chrono::seconds(30));
  return {r, Clock::now() - start};
}

// After set-up, the daemon stops answering the network's inspect and the
// kill: the ordinary clean-up would wait ten seconds on the inspect and then
// send nothing more.
TEST(ConsoleCloseTest, HangUpCleansUpWithinTheBudgetWhenTheDaemonStalls) {
  ContainerModeEngine e;
  e.Add({"c1", "10.0.0.1", {{"tier", "web"}}});
  auto p = e.Run({"8080", "80", "label=tier=web"});
  ASSERT_TRUE(p->WaitForStdout(kForwarding)) << p->Stderr();
  ASSERT_TRUE(e.WaitFor("GET", "/events"));
  ASSERT_TRUE(WaitUntilTrapped(p->Pid()));
  ASSERT_TRUE(Catches(p->Pid(), SIGHUP));
  e.Engine().On("GET", "/networks/net-1", Reply::Hang());
  e.Engine().On("POST", "/containers/balancer-1/kill", Reply::Hang());

  auto end = hangUp(*p);
  EXPECT_EQ(end.result.status, 1) << end.result.err;
  EXPECT_LT(end.took, container::ContainerRun::kClosingBudget + kSlack);
  EXPECT_EQ(testing::WithoutMetricsLine(end.result.out), std::string(kForwarding) + kIncomplete);
  EXPECT_EQ(detachedInOrder(e), (std::vector<std::string>{"c1", "balancer-1"}));
  // Every container it knows of is detached, so the network goes.
  EXPECT_EQ(e.Count("DELETE", "/networks/net-1"), 1u);
  EXPECT_EQ(e.Count("POST", "/containers/balancer-1/kill"), 1u);
  const std::string name = e.NetworkName();
  EXPECT_TRUE(hasLine(end.result.err,
                      "Cleanup ran out of time: the containers attached to network " + name + " were not listed."))
      << end.result.err;
  EXPECT_TRUE(hasLine(end.result.err, "Cleanup ran out of time: balancer container balancer-1 was not killed."))
      << end.result.err;
  EXPECT_EQ(LogLines(end.result.err).size(), 2u) << end.result.err;
}

// Requests that the run's other work is waiting on are cut short at once,
// set-up's and the monitor's.
TEST(ConsoleCloseTest, HangUpCutsShortTheRequestsInFlight) {
  struct Case {
    const char* name;
    std::function<void(ContainerModeEngine&)> stall;     // before the run starts
    std::function<bool(ContainerModeEngine&)> stalled;   // the stalled request has come
    std::string out;
    size_t balancers;  // made: removed when set-up never finished, else killed
    std::vector<std::string> err;
    bool attached = true;  // c1 was on the network when set-up stalled, and is detached first
    bool complete = true;  // nothing may be left
  };
  const Case cases[] = {
      {"set-up waits on the balancer container's creation",
       [](ContainerModeEngine& e) { e.Engine().On("POST", "/containers/create", Reply::Hang()); },
       [](ContainerModeEngine& e) { return e.WaitFor("POST", "/containers/create"); }, "", 0,
       {"Cleanup ran out of time: the request that set-up was waiting for was cut short; what it was making may "
        "be left on the Docker host."},
       true, false},
      // A listing makes nothing, and the line does not say it may have.
      {"set-up waits on the listing of the containers",
       [](ContainerModeEngine& e) {
         e.Engine().On("GET", "/containers/json", [](const EngineRequest& r) {
           return !r.query.count("limit") ? Reply::Json(200, "[]") : Reply::Hang();
         });
       },
       // The first listing is the start-up's look for what ended runs left;
       // the second is set-up's, once the network is made.
       [](ContainerModeEngine& e) { return e.WaitFor("GET", "/containers/json", 2); }, "", 0,
       {"Cleanup ran out of time: the request that set-up was waiting for was cut short."}, false},
      {"the monitor waits on an inspect",
       [](ContainerModeEngine& e) {
         e.Add({"c2", "10.0.0.2", {{"tier", "web"}}, false});
         e.Engine().On("GET", "/containers/c2/json", Reply::Hang());
       },
       [](ContainerModeEngine& e) {
         if (!e.WaitFor("GET", "/events")) return false;
         e.Events().Push(ContainerEvent("start", "c2"));
         return e.WaitFor("GET", "/containers/c2/json");
       },
       kForwarding, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerModeEngine e;
    e.Add({"c1", "10.0.0.1", {{"tier", "web"}}});
    c.stall(e);
    auto p = e.Run({"8080", "80", "label=tier=web"});
    ASSERT_TRUE(c.stalled(e)) << p->Stderr();
    ASSERT_TRUE(WaitUntilTrapped(p->Pid()));

    auto end = hangUp(*p);
    EXPECT_EQ(end.result.status, c.complete ? 0 : 1) << end.result.err;
    EXPECT_LT(end.took, container::ContainerRun::kClosingBudget + kSlack);
    EXPECT_EQ(testing::WithoutMetricsLine(end.result.out), c.out + (c.complete ? kInterrupted : kIncomplete));
    EXPECT_EQ(LogLines(end.result.err), c.err);
    auto detached = detachedInOrder(e);
    if (c.attached) {
      ASSERT_FALSE(detached.empty());
      EXPECT_EQ(detached.front(), "c1");
    } else {
      EXPECT_EQ(std::count(detached.begin(), detached.end(), "c1"), 0) << ::testing::PrintToString(detached);
    }
    EXPECT_EQ(e.Count("DELETE", "/networks/net-1"), 1u);
    EXPECT_EQ(e.Count("POST", "/containers/balancer-1/kill"), c.balancers);
  }
}

// The terminal goes away while Ctrl-C's clean-up waits on a daemon that
// does not answer (the ordinary clean-up would wait ten seconds on the
// inspect and then send nothing more): what is left is done within the
// budget from the hang-up, and the lines are printed once.
TEST(ConsoleCloseTest, HangUpDuringTheInterruptsCleanUpHurriesIt) {
  ContainerModeEngine e;
  e.Add({"c1", "10.0.0.1", {{"tier", "web"}}});
  auto p = e.Run({"8080", "80", "label=tier=web"});
  ASSERT_TRUE(p->WaitForStdout(kForwarding)) << p->Stderr();
  ASSERT_TRUE(e.WaitFor("GET", "/events"));
  ASSERT_TRUE(WaitUntilTrapped(p->Pid()));
  e.Engine().On("GET", "/networks/net-1", Reply::Hang());
  p->Signal(SIGINT);
  ASSERT_TRUE(e.WaitFor("GET", "/networks/net-1"));
  ASSERT_TRUE(p->Running());

  auto end = hangUp(*p);
  EXPECT_EQ(end.result.status, 0) << end.result.err;
  EXPECT_LT(end.took, container::ContainerRun::kClosingBudget + kSlack);
  EXPECT_EQ(testing::WithoutMetricsLine(end.result.out), std::string(kForwarding) + kInterrupted);
  EXPECT_EQ(detachedInOrder(e), (std::vector<std::string>{"c1", "balancer-1"}));
  EXPECT_EQ(e.Count("DELETE", "/networks/net-1"), 1u);
  EXPECT_EQ(e.Count("POST", "/containers/balancer-1/kill"), 1u);
  EXPECT_EQ(LogLines(end.result.err),
            (std::vector<std::string>{"Cleanup ran out of time: the containers attached to network " +
                                      e.NetworkName() + " were not listed."}));
}

}  // namespace
}  // namespace portlark::testing
