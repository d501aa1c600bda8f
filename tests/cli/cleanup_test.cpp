// The interrupt trap and the clean-up actions: what the program prints and
// sends to a fake engine when it is interrupted or terminated, and the trap's
// exit request within this process.
#include "cli/interrupt_trap.h"
#include "container/cleanup_stack.h"

#include "support/container_fixture.h"
#include "support/metrics_line.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <csignal>
#include <future>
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
  EXPECT_TRUE(WaitUntilTrapped(*p, e));
  return p;
}

std::vector<std::string> routesFrom(const ContainerModeEngine& e, size_t first) {
  auto all = e.Routes();
  return {all.begin() + static_cast<long>(std::min(first, all.size())), all.end()};
}

TEST(CleanupTest, InterruptOrTerminationRemovesTheNetworkThenKillsTheBalancer) {
  for (int sig : kStopSignals) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    ContainerModeEngine e;
    auto p = armedRun(e);
    const size_t before = e.Routes().size();
    p->Signal(sig);
    auto r = p->Wait();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(testing::WithoutMetricsLine(r.out), std::string(kForwarding) + kInterrupted);
    EXPECT_EQ(r.err, "");
    // Side by side where they can be: the inspect beside c1's detach, then
    // the balancer container's, then the removal beside the kill.
    auto routes = routesFrom(e, before);
    ASSERT_EQ(routes.size(), 5u) << ::testing::PrintToString(routes);
    EXPECT_EQ(std::multiset<std::string>(routes.begin(), routes.begin() + 2),
              (std::multiset<std::string>{"GET /networks/net-1", "POST /networks/net-1/disconnect"}));
    EXPECT_EQ(routes[2], "POST /networks/net-1/disconnect");
    EXPECT_EQ(std::multiset<std::string>(routes.begin() + 3, routes.end()),
              (std::multiset<std::string>{"DELETE /networks/net-1", "POST /containers/balancer-1/kill"}));
    const auto detaches = e.Engine().Requests("POST", "/networks/net-1/disconnect");
    ASSERT_EQ(detaches.size(), 2u);
    EXPECT_EQ(detaches[1].Json().at("Container"), json::value("balancer-1"));
    std::set<std::string> detached;
    for (const auto& d : e.Engine().Requests("POST", "/networks/net-1/disconnect")) {
      EXPECT_EQ(d.Json().at("Force"), json::value(true));
      detached.insert(std::string(d.Json().at("Container").as_string()));
    }
    EXPECT_EQ(detached, (std::set<std::string>{"balancer-1", "c1"}));
  }
}

// The network's inspect lists only running containers; a container this run
// attached that stopped since keeps its attachment and could not start again
// once the network is gone. Every one the run attached is detached; one that
// no longer exists is skipped and the tear-down goes on.
TEST(CleanupTest, TearDownDetachesEveryContainerTheRunAttachedRunningOrNot) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Reply c1Detach;
  };
  const Case cases[] = {
      {"stopped, name filter", {"8080", "80", "name=web"}, Reply::Json(200, "{}")},
      {"stopped, label run", {"8080", "80", "label=tier=web"}, Reply::Json(200, "{}")},
      {"removed meanwhile", {"8080", "80", "name=web"}, Reply::Json(404, R"({"message":"No such container: c1"})")},
      {"detached by someone else", {"8080", "80", "name=web"},
       Reply::Json(500, R"({"message":"container c1 is not connected to the network portlark_x"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerModeEngine e;
    e.Add({"c1", "10.0.0.1", {{"tier", "web"}}});
    e.Add({"c2", "10.0.0.2", {{"tier", "web"}}});
    auto p = e.Run(c.args);
    ASSERT_TRUE(p->WaitForStdout("Forwarding"));
    ASSERT_TRUE(WaitUntilTrapped(*p, e));
    // c1 stopped (or went) without an event the run acted on; the inspect
    // lists the running ones.
    e.Engine().On("GET", "/networks/net-1", Reply::Json(200, R"({"Id":"net-1","Containers":{"balancer-1":{},"c2":{}}})"));
    e.Engine().On("POST", "/networks/net-1/disconnect", [&](const EngineRequest& r) {
      return r.Json().at("Container") == "c1" ? c.c1Detach : Reply::Json(200, "{}");
    });
    p->Signal(SIGINT);
    auto r = p->Wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(testing::WithoutMetricsLine(r.out).substr(r.out.find('\n') + 1), kInterrupted);
    std::set<std::string> detached;
    for (const auto& d : e.Engine().Requests("POST", "/networks/net-1/disconnect")) {
      EXPECT_EQ(d.Json().at("Force"), json::value(true));
      detached.insert(std::string(d.Json().at("Container").as_string()));
    }
    EXPECT_EQ(detached, (std::set<std::string>{"balancer-1", "c1", "c2"}));
    EXPECT_EQ(e.Count("DELETE", "/networks/net-1"), 1u);
    EXPECT_EQ(e.Count("POST", "/containers/balancer-1/kill"), 1u);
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
  for (int sig : {SIGINT, kStopSignals.back(), SIGINT}) p->Signal(sig);
  ASSERT_TRUE(p->Running());
  inspect->Push(R"({"Id":"net-1","Containers":{}})");
  inspect->End();
  auto r = p->Wait();

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testing::WithoutMetricsLine(r.out), std::string(kForwarding) + kInterrupted);
  EXPECT_EQ(e.Count("GET", "/networks/net-1"), 1u);
  EXPECT_EQ(e.Count("DELETE", "/networks/net-1"), 1u);
  EXPECT_EQ(e.Count("POST", "/containers/balancer-1/kill"), 1u);
}

// A failing request does not stop the next one, and what it leaves is
// named: the run then ends with "Incomplete." and status 1. A listing that
// fails leaves nothing once the network went all the same; a balancer
// container that is not running any more needs no kill.
TEST(CleanupTest, FailedTearDownGoesOnAndSaysWhatItLeft) {
  struct Case {
    const char* name;
    const char* method;
    const char* route;
    size_t deletes;
    std::string line;  // what was refused, after the network's name
    bool complete;
  };
  const Case cases[] = {
      {"network inspect fails", "GET", "/networks/net-1", 1,
       "Cleanup could not list the containers attached to network @: Error response from daemon: refused", true},
      {"network removal fails", "DELETE", "/networks/net-1", 1,
       "Cleanup could not remove network @: Error response from daemon: refused", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerModeEngine e;
    auto p = armedRun(e);
    e.Engine().On(c.method, c.route, Reply::Json(500, R"({"message":"refused"})"));
    e.Engine().On("POST", "/containers/balancer-1/kill", Reply::Json(409, R"({"message":"not running"})"));
    p->Signal(kStopSignals.back());
    auto r = p->Wait();
    EXPECT_EQ(r.status, c.complete ? 0 : 1);
    EXPECT_EQ(testing::WithoutMetricsLine(r.out), std::string(kForwarding) + "OS Interrupt signal received. Performing cleanup..." +
                         (c.complete ? "Done.\n" : "Incomplete.\n"));
    std::string line = c.line;
    line.replace(line.find('@'), 1, e.NetworkName());
    EXPECT_EQ(LogLines(r.err), std::vector<std::string>{line});
    EXPECT_EQ(e.Count("DELETE", "/networks/net-1"), c.deletes);
    EXPECT_EQ(e.Count("POST", "/containers/balancer-1/kill"), 1u);
  }
}

// The trap is armed before the first request: an interrupt during set-up
// cuts the request in flight at once (a pull is abandoned, any other is
// cut), cleans up what exists and prints the usual lines. A cut request
// that makes something may have been carried out: the run says so and ends
// with status 1 (the next run finds what it made by its labels).
TEST(CleanupTest, InterruptDuringSetUpCleansUpWhatExists) {
  struct Case {
    const char* name;
    int sig;
    // Holds one of set-up's requests; the signal comes while it is held.
    std::function<std::shared_ptr<StreamHandle>(ContainerModeEngine&)> hold;
    bool pull;
    std::string out;
    size_t networks;  // made, and so removed
    std::vector<std::string> err;
  };
  const std::string mayBeLeft =
      "Interrupted: the request that set-up was waiting for was cut short; what it was making may be left on the "
      "Docker host until the next run.";
  const Case cases[] = {
      {"during the pull", SIGINT,
       [](ContainerModeEngine& e) {
         auto h = StreamHandle::Make();
         h->Push(R"({"status":"Pulling from zerevant/portlark","id":"latest"})" "\n");
         e.Engine().On("GET", "/images/json", Reply::Json(200, "[]"));
         e.Engine().On("POST", "/images/create", Reply::Held(h));
         return h;
       },
       true, "Required docker image not found. Attempting to pull.\nPulling from zerevant/portlark latest\n", 0, {}},
      {"during the image listing", kStopSignals.back(),
       [](ContainerModeEngine& e) {
         auto h = StreamHandle::Make();
         e.Engine().On("GET", "/images/json", Reply::Held(h));
         return h;
       },
       false, "", 0, {}},
      {"while the container list is asked", SIGINT,
       [](ContainerModeEngine& e) {
         auto h = StreamHandle::Make();
         e.Engine().On("GET", "/containers/json", [h](const EngineRequest& r) {
           return !r.query.count("limit") ? Reply::Json(200, "[]") : Reply::Held(h);
         });
         return h;
       },
       false, "", 1, {}},
      {"while the network is created", SIGINT,
       [](ContainerModeEngine& e) {
         auto h = StreamHandle::Make();
         e.Engine().On("POST", "/networks/create", Reply::Held(h));
         return h;
       },
       false, "", 0, {mayBeLeft}},
      {"while the balancer container is created", kStopSignals.back(),
       [](ContainerModeEngine& e) {
         auto h = StreamHandle::Make();
         e.Engine().On("POST", "/containers/create", Reply::Held(h));
         return h;
       },
       false, "", 1, {mayBeLeft}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerModeEngine e;
    e.Add({"c1", "10.0.0.1", {{"tier", "web"}}});
    auto held = c.hold(e);
    auto p = e.Run({"8080", "80", "label=tier=web"});
    ASSERT_TRUE(held->WaitOpened()) << p->Stderr();
    ASSERT_TRUE(WaitUntilTrapped(*p, e));
    if (c.pull) {
      ASSERT_TRUE(p->WaitForStdout("Pulling from"));
    }
    p->Signal(c.sig);
    EXPECT_TRUE(held->WaitClientGone()) << "the request in flight was not cut short";
    auto r = p->Wait(std::chrono::seconds(8));
    const bool complete = c.err.empty();
    EXPECT_EQ(r.status, complete ? 0 : 1) << r.out << r.err;
    EXPECT_EQ(r.out, c.out + "OS Interrupt signal received. Performing cleanup..." +
                         (complete ? "Done.\n" : "Incomplete.\n"));
    EXPECT_EQ(LogLines(r.err), c.err);
    EXPECT_EQ(e.Count("DELETE", "/networks/net-1"), c.networks);
    EXPECT_EQ(e.Count("POST", "/containers/balancer-1/start"), 0u);
    // Set-up went no further than the request it was in.
    EXPECT_EQ(e.Count("POST", "/containers/create"), c.networks && !complete ? 1u : 0u);
  }
}

// Host mode leaves the signals at their default action.
TEST(CleanupTest, HostModeIsEndedByTheSignalItself) {
  for (int sig : kStopSignals) {
    SCOPED_TRACE(sig);
    auto port = util::RandomPort();
    ASSERT_TRUE(port.ok());
    ChildProcess p({kProgram, "--host", "--remote-client", std::to_string(*port)});
    ASSERT_TRUE(p.WaitForStdout("Forwarding")) << p.Stderr();
#if !defined(_WIN32)
    EXPECT_FALSE(Catches(p.Pid(), SIGINT));
    EXPECT_FALSE(Catches(p.Pid(), SIGTERM));
#endif
    p.Signal(sig);
    auto r = p.Wait();
    EXPECT_EQ(r.status, EndedBySignal(sig));
    EXPECT_EQ(r.out.find("OS Interrupt"), std::string::npos);
  }
}

// The exit request runs the same clean-up without a word, and takes the trap
// as a signal would: a signal afterwards is swallowed, and a fatal path can
// no longer claim the run's end.
TEST(CleanupTest, ExitRequestCleansUpSilentlyAndTakesTheTrap) {
  std::vector<int> ran;
  std::mutex ranLock;
  container::CleanupStack stack;
  for (int n : {1, 2, 3}) {
    stack.Push([&, n] {
      std::lock_guard hold(ranLock);
      ran.push_back(n);
    });
  }

  ::testing::internal::CaptureStdout();
  cli::InterruptTrap& trap = cli::InterruptTrap::Arm([&] { stack.Run(); });
  trap.RequestExit();
  auto done = std::async(std::launch::async, [&] { trap.Wait(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // This process would end here if the signal still had its default action.
  std::raise(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(trap.Claim());
  std::lock_guard hold(ranLock);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace portlark::testing
