// Ctrl-C while the event monitor or an update sender waits on an answer that
// does not come: the stop cuts those requests short and the clean-up starts
// at once, instead of after the request's own deadline (30 s for the
// daemon, 10 s for an update), and the cut requests log nothing.
#include "support/container_fixture.h"
#include "support/metrics_line.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <csignal>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace portlark::testing {
namespace {

constexpr const char* kForwarding = "Forwarding 8080 to 80 in containers with label=tier=web\n";
constexpr const char* kInterrupted = "OS Interrupt signal received. Performing cleanup...Done.\n";

std::string containerIn(const EngineRequest& r) {
  auto body = r.Json();
  if (!body.is_object() || !body.as_object().contains("Container")) return "";
  return std::string(body.at("Container").as_string());
}

TEST(InterruptInFlightTest, StopCutsShortTheMonitorsAndSendersRequests) {
  struct Case {
    const char* name;
    // After set-up: scripts the stall that c2's start runs into, and returns
    // once the stalled request has come.
    std::function<bool(ContainerModeEngine&, std::shared_ptr<StreamHandle>&, FakeUpdatePort&)> stall;
    std::set<std::string> detached;
  };
  const Case cases[] = {
      {"the monitor's inspect",
       [](ContainerModeEngine& e, std::shared_ptr<StreamHandle>& held, FakeUpdatePort&) {
         held = StreamHandle::Make();
         e.Engine().On("GET", "/containers/c2/json", Reply::Held(held));
         e.Events().Push(ContainerEvent("start", "c2"));
         return held->WaitOpened();
       },
       {"balancer-1", "c1"}},
      // The daemon may attach it after all: it is detached like the others
      // (its detach of a container not attached is skipped).
      {"the monitor's attach",
       [](ContainerModeEngine& e, std::shared_ptr<StreamHandle>& held, FakeUpdatePort&) {
         held = StreamHandle::Make();
         e.Engine().On("POST", "/networks/net-1/connect", [held](const EngineRequest& r) {
           return containerIn(r) == "c2" ? Reply::Held(held) : Reply::Json(200, "{}");
         });
         e.Events().Push(ContainerEvent("start", "c2"));
         return held->WaitOpened();
       },
       {"balancer-1", "c1", "c2"}},
      {"an update that gets no answer",
       [](ContainerModeEngine& e, std::shared_ptr<StreamHandle>&, FakeUpdatePort& update) {
         e.Events().Push(ContainerEvent("start", "c2"));
         return update.WaitForPosts(1);
       },
       {"balancer-1", "c1", "c2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerModeEngine e;
    e.ServeUpdatePorts(false);
    e.Add({"c1", "10.0.0.1", {{"tier", "web"}}});
    e.Add({"c2", "10.0.0.2", {{"tier", "web"}}, false});
    auto p = e.Run({"8080", "80", "label=tier=web"});
    Gate answerUpdates;
    FakeUpdatePort update("127.0.0.1", e.UpdatePort(), [&](const FakeUpdatePort::Post&) {
      answerUpdates.Wait();
      return 200u;
    });
    ASSERT_EQ(update.Error(), "");
    ASSERT_TRUE(p->WaitForStdout(kForwarding)) << p->Stderr();
    ASSERT_TRUE(e.WaitFor("GET", "/events"));
    ASSERT_TRUE(WaitUntilTrapped(*p, e));
    e.Change("c2", [](FakeContainer& c2) { c2.running = true; });
    std::shared_ptr<StreamHandle> held;
    ASSERT_TRUE(c.stall(e, held, update)) << p->Stderr();

    p->Signal(SIGINT);
    if (held) {
      EXPECT_TRUE(held->WaitClientGone()) << "the stalled request was not cut short";
    }
    // Well inside the stalled request's own deadline.
    auto r = p->Wait(std::chrono::seconds(8));
    answerUpdates.Open();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing::WithoutMetricsLine(r.out), std::string(kForwarding) + kInterrupted);
    EXPECT_EQ(r.err, "");
    std::set<std::string> detached;
    for (const auto& d : e.Engine().Requests("POST", "/networks/net-1/disconnect")) detached.insert(containerIn(d));
    EXPECT_EQ(detached, c.detached);
    EXPECT_EQ(e.Count("DELETE", "/networks/net-1"), 1u);
    EXPECT_EQ(e.Count("POST", "/containers/balancer-1/kill"), 1u);
  }
}

// The first request, the version check made while the client is created,
// is cut like any other: a daemon that takes the connection and never
// answers held every stop for its 30 s.
TEST(InterruptInFlightTest, StopCutsShortTheVersionCheck) {
  std::vector<int> signals = kStopSignals;
#if !defined(_WIN32)
  signals.push_back(SIGHUP);
#endif
  for (int sig : signals) {
    SCOPED_TRACE(sig);
    ContainerModeEngine e;
    auto held = StreamHandle::Make();
    e.Engine().On("GET", "/version", Reply::Held(held));
    ChildProcess p({kProgram, "8080", "80", "label=tier=web"},
                   {"DOCKER_HOST=" + e.Engine().DockerHost(), "DOCKER_API_VERSION=", "DOCKER_CERT_PATH="});
    ASSERT_TRUE(held->WaitOpened()) << p.Stderr();
    ASSERT_TRUE(WaitUntilTrapped(p, e));
    p.Signal(sig);
    EXPECT_TRUE(held->WaitClientGone(std::chrono::seconds(8))) << "the version check was not cut short";
    // Well inside the version check's own deadline.
    auto r = p.Wait(std::chrono::seconds(8));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OS Interrupt signal received. Performing cleanup...Done.\n");
    // Nothing was asked after it.
    EXPECT_EQ(e.Routes(), std::vector<std::string>{"GET /version"});
  }
}

}  // namespace
}  // namespace portlark::testing
