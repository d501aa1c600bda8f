// The tear-down under one overall deadline, against a fake engine that
// answers, refuses or stalls: it ends by the deadline, detaches the user's
// containers first, and logs exactly what the deadline left undone.
#include "container/quick_teardown.h"

#include "support/fake_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace portlark::container {
namespace {

using testing::EngineRequest;
using testing::FakeEngine;
using testing::Reply;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kBudget{2000};
// Kept for each later stage: the first stage's requests may take up to
// kBudget - 2 * kReserve.
constexpr std::chrono::milliseconds kReserve{400};
// What a loaded machine may add to the deadline: the threads' start and
// end, and the fake engine's own pace.
constexpr std::chrono::milliseconds kSlack{1000};

const char* const kNetworkRoute = "/networks/net-1";
const char* const kDisconnectRoute = "/networks/net-1/disconnect";

std::string line(const std::string& what) { return "Cleanup ran out of time: " + what; }
std::string refused(const std::string& what, const std::string& why) { return "Cleanup could not " + what + ": " + why; }

// c1 and c2 are the user's containers the run attached; b1 is a balancer
// container that got going (killed and kept), b2 one that never did
// (removed); x9 was attached to the network by someone else.
TearDownTargets targets() {
  TearDownTargets t;
  t.networkId = "net-1";
  t.networkName = "portlark_t";
  t.containers = {"c1", "c2"};
  t.balancers = {{"b1", true}, {"b2", false}};
  return t;
}

void answerEverything(FakeEngine& engine) {
  engine.On("GET", kNetworkRoute, Reply::Json(200, R"({"Id":"net-1","Containers":{"c1":{},"b1":{},"x9":{}}})"));
  engine.On("POST", kDisconnectRoute, Reply::Json(200, "{}"));
  engine.On("DELETE", kNetworkRoute, Reply::Raw(204, "", ""));
  engine.On("POST", "/containers/b1/kill", Reply::Raw(204, "", ""));
  engine.On("DELETE", "/containers/b2", Reply::Raw(204, "", ""));
}

std::string containerOf(const EngineRequest& r) {
  auto body = r.Json();
  if (!body.is_object() || !body.as_object().contains("Container")) return "";
  return std::string(body.at("Container").as_string());
}

// Detach of `stalled` is never answered, every other one is.
FakeEngine::Handler detachStalling(std::string stalled) {
  return [stalled](const EngineRequest& r) {
    return containerOf(r) == stalled ? Reply::Hang() : Reply::Json(200, "{}");
  };
}

TEST(QuickTearDownTest, EndsByTheDeadlineAndLogsWhatItLeft) {
  struct Case {
    const char* name;
    std::function<void(FakeEngine&)> script;
    std::set<std::string> detached;  // the containers whose detach was asked
    size_t networkRemovals;
    size_t kills;     // of b1
    size_t removals;  // of b2
    std::vector<std::string> left;
    bool complete;  // nothing of the run is left
  };
  const Case cases[] = {
      {"an engine that answers", [](FakeEngine&) {}, {"c1", "c2", "b1", "b2", "x9"}, 1, 1, 1, {}, true},
      {"an engine that answers nothing",
       [](FakeEngine& e) {
         for (const char* method : {"GET", "POST", "DELETE"}) e.On(method, "/*", Reply::Hang());
       },
       {"c1", "c2", "b1", "b2"}, 0, 1, 1,
       {line("c1 is still attached to network portlark_t."), line("c2 is still attached to network portlark_t."),
        line("the containers attached to network portlark_t were not listed."),
        line("b1 is still attached to network portlark_t."), line("b2 is still attached to network portlark_t."),
        line("network portlark_t was not removed."), line("balancer container b1 was not killed."),
        line("balancer container b2 was not removed.")},
       false},
      // A daemon that is down answers nothing either, but at once: each
      // object is named with why.
      {"an engine that refuses everything",
       [](FakeEngine& e) {
         for (const char* method : {"GET", "POST", "DELETE"}) {
           e.On(method, "/*", Reply::Json(500, R"({"message":"the daemon is going down"})"));
         }
       },
       {"c1", "c2", "b1", "b2"}, 0, 1, 1,
       {refused("detach c1 from network portlark_t", "Error response from daemon: the daemon is going down"),
        refused("detach c2 from network portlark_t", "Error response from daemon: the daemon is going down"),
        refused("list the containers attached to network portlark_t",
                "Error response from daemon: the daemon is going down"),
        refused("detach b1 from network portlark_t", "Error response from daemon: the daemon is going down"),
        refused("detach b2 from network portlark_t", "Error response from daemon: the daemon is going down"),
        refused("remove network portlark_t", "a container is still attached to it"),
        refused("kill balancer container b1", "Error response from daemon: the daemon is going down"),
        refused("remove balancer container b2", "Error response from daemon: the daemon is going down")},
       false},
      // Those the run attached are known without it; someone else's is not.
      {"a stalled network inspect",
       [](FakeEngine& e) { e.On("GET", kNetworkRoute, Reply::Hang()); },
       {"c1", "c2", "b1", "b2"}, 1, 1, 1,
       {line("the containers attached to network portlark_t were not listed.")}, true},
      {"one stalled detach", [](FakeEngine& e) { e.On("POST", kDisconnectRoute, detachStalling("c2")); },
       {"c1", "c2", "b1", "b2", "x9"}, 0, 1, 1,
       {line("c2 is still attached to network portlark_t."), line("network portlark_t was not removed.")}, false},
      {"a stalled kill", [](FakeEngine& e) { e.On("POST", "/containers/b1/kill", Reply::Hang()); },
       {"c1", "c2", "b1", "b2", "x9"}, 1, 1, 1, {line("balancer container b1 was not killed.")}, false},
      // What the daemon refuses is named; the network stays, as it would
      // be refused too.
      {"a refused detach",
       [](FakeEngine& e) {
         e.On("POST", kDisconnectRoute, [](const EngineRequest& r) {
           return containerOf(r) == "c1" ? Reply::Json(500, R"({"message":"driver failed"})") : Reply::Json(200, "{}");
         });
       },
       {"c1", "c2", "b1", "b2", "x9"}, 0, 1, 1,
       {refused("detach c1 from network portlark_t", "Error response from daemon: driver failed"),
        refused("remove network portlark_t", "a container is still attached to it")},
       false},
      // Gone already, or (the kept one) no longer running: nothing is left.
      {"a network and balancer containers gone meanwhile",
       [](FakeEngine& e) {
         e.On("GET", kNetworkRoute, Reply::Json(404, R"({"message":"network net-1 not found"})"));
         e.On("DELETE", kNetworkRoute, Reply::Json(404, R"({"message":"network net-1 not found"})"));
         e.On("POST", "/containers/b1/kill", Reply::Json(409, R"({"message":"Container b1 is not running"})"));
         e.On("DELETE", "/containers/b2", Reply::Json(404, R"({"message":"No such container: b2"})"));
       },
       {"c1", "c2", "b1", "b2"}, 1, 1, 1, {}, true},
      {"a container gone or detached meanwhile",
       [](FakeEngine& e) {
         e.On("POST", kDisconnectRoute, [](const EngineRequest& r) {
           if (containerOf(r) == "c1") return Reply::Json(404, R"({"message":"No such container: c1"})");
           if (containerOf(r) == "c2") {
             return Reply::Json(500, R"({"message":"container c2 is not connected to the network portlark_t"})");
           }
           return Reply::Json(200, "{}");
         });
       },
       {"c1", "c2", "b1", "b2", "x9"}, 1, 1, 1, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    answerEverything(engine);
    c.script(engine);
    auto made = docker::Client::New(docker::Config{engine.DockerHost(), "1.41", ""});
    ASSERT_TRUE(made.ok()) << made.error().Message();

    const auto start = Clock::now();
    auto report = QuickTearDown(*made, targets(), start + kBudget, kReserve);
    const auto took = Clock::now() - start;

    EXPECT_LT(took, kBudget + kSlack);
    EXPECT_EQ(report.complete, c.complete);
    auto left = report.lines;
    std::sort(left.begin(), left.end());
    auto want = c.left;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);

    std::set<std::string> detached;
    for (const auto& r : engine.Requests("POST", kDisconnectRoute)) {
      EXPECT_EQ(r.Json().at("Force"), boost::json::value(true));
      detached.insert(containerOf(r));
    }
    EXPECT_EQ(detached, c.detached);
    EXPECT_EQ(engine.Requests("DELETE", kNetworkRoute).size(), c.networkRemovals);
    EXPECT_EQ(engine.Requests("POST", "/containers/b1/kill").size(), c.kills);
    EXPECT_EQ(engine.Requests("DELETE", "/containers/b2").size(), c.removals);
  }
}

// A daemon that is slow but answers gets the time the budget has: the
// user's containers take longer to detach than an even share of the budget
// per stage, and the run is still taken down whole.
TEST(QuickTearDownTest, SlowDaemonThatAnswersGetsTheWholeBudget) {
  FakeEngine engine;
  answerEverything(engine);
  std::map<std::string, std::shared_ptr<testing::StreamHandle>> slow{{"c1", testing::StreamHandle::Make()},
                                                                      {"c2", testing::StreamHandle::Make()}};
  engine.On("POST", kDisconnectRoute, [&slow](const EngineRequest& r) {
    auto it = slow.find(containerOf(r));
    return it == slow.end() ? Reply::Json(200, "{}") : Reply::Held(it->second);
  });
  auto made = docker::Client::New(docker::Config{engine.DockerHost(), "1.41", ""});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // Answered after half the budget: more than a third of it, less than
  // what the first stage may take.
  std::thread answer([&slow] {
    std::this_thread::sleep_for(kBudget / 2);
    for (auto& [id, handle] : slow) {
      handle->Push("{}");
      handle->End();
    }
  });
  auto report = QuickTearDown(*made, targets(), Clock::now() + kBudget, kReserve);
  answer.join();
  EXPECT_TRUE(report.lines.empty()) << report.lines.front();
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(engine.Requests("DELETE", kNetworkRoute).size(), 1u);
}

// The most important first: every one of the user's containers is asked to
// leave the network before the run's own containers are, and the network
// and the balancer containers go only after every detach.
TEST(QuickTearDownTest, DetachesTheUsersContainersBeforeTakingDownItsOwn) {
  FakeEngine engine;
  answerEverything(engine);
  auto made = docker::Client::New(docker::Config{engine.DockerHost(), "1.41", ""});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto t = targets();
  for (int i = 3; i <= 20; ++i) t.containers.push_back("c" + std::to_string(i));  // more than go at once
  auto report = QuickTearDown(*made, t, Clock::now() + kBudget, kReserve);
  EXPECT_TRUE(report.lines.empty());
  EXPECT_TRUE(report.complete);

  std::vector<std::string> order;
  for (const auto& r : engine.Requests()) {
    if (r.method == "POST" && r.route == kDisconnectRoute) {
      order.push_back(containerOf(r));
    } else if (r.method != "GET") {
      order.push_back(r.method + " " + r.route);
    }
  }
  ASSERT_EQ(order.size(), t.containers.size() + 3 + 3);  // + b1, b2, x9; + network, kill, removal
  std::set<std::string> users(t.containers.begin(), t.containers.end());
  std::set<std::string> firstPart(order.begin(), order.begin() + static_cast<long>(users.size()));
  EXPECT_EQ(firstPart, users);
  std::set<std::string> ownDetaches(order.begin() + static_cast<long>(users.size()), order.end() - 3);
  EXPECT_EQ(ownDetaches, (std::set<std::string>{"b1", "b2", "x9"}));
  std::set<std::string> last(order.end() - 3, order.end());
  EXPECT_EQ(last, (std::set<std::string>{"DELETE /networks/net-1", "POST /containers/b1/kill",
                                         "DELETE /containers/b2"}));
}

// On the user's own network (a Swarm service's) only the run's balancer
// containers are detached, before they are killed or removed: the tasks
// attached there, and the network, are the user's.
TEST(QuickTearDownTest, OnTheUsersNetworkOnlyItsOwnContainersAreDetachedAndTheNetworkStays) {
  FakeEngine engine;
  answerEverything(engine);
  auto made = docker::Client::New(docker::Config{engine.DockerHost(), "1.41", ""});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  TearDownTargets t;
  t.networkId = "net-1";
  t.networkName = "web-net";
  t.networkIsTheUsers = true;
  t.balancers = {{"b1", true}, {"b2", false}};
  auto report = QuickTearDown(*made, t, Clock::now() + kBudget, kReserve);
  EXPECT_TRUE(report.lines.empty());
  EXPECT_TRUE(report.complete);

  std::vector<std::string> order;
  for (const auto& r : engine.Requests()) {
    order.push_back(r.method + " " + r.route + (r.route == kDisconnectRoute ? " " + containerOf(r) : ""));
  }
  ASSERT_EQ(order.size(), 4u) << ::testing::PrintToString(order);
  EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 2),
            (std::set<std::string>{"POST /networks/net-1/disconnect b1", "POST /networks/net-1/disconnect b2"}));
  EXPECT_EQ(std::set<std::string>(order.begin() + 2, order.end()),
            (std::set<std::string>{"POST /containers/b1/kill", "DELETE /containers/b2"}));
}

// Without a network (set-up stopped before it), nothing is asked.
TEST(QuickTearDownTest, NothingMadeNothingAsked) {
  FakeEngine engine;
  auto made = docker::Client::New(docker::Config{engine.DockerHost(), "1.41", ""});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto report = QuickTearDown(*made, TearDownTargets{}, Clock::now() + kBudget, kReserve);
  EXPECT_TRUE(report.lines.empty());
  EXPECT_TRUE(report.complete);
  EXPECT_TRUE(engine.Requests().empty());
}

}  // namespace
}  // namespace portlark::container
