// A Swarm service's run as the program makes it against a fake engine that
// plays a swarm manager: the refusals that make nothing, the pool from the
// task list and its updates, a manager that restarts, tasks that leave the
// network, and the tear-down that leaves the user's network alone. The
// fake engine is the way these are staged, and it runs under Wine too.
#include "support/container_fixture.h"
#include "support/metrics_line.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace portlark::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kManager = R"({"Swarm":{"NodeID":"n1","LocalNodeState":"active","ControlAvailable":true}})";
constexpr const char* kWebService =
    R"([{"ID":"svc1abc","Version":{"Index":12},"Spec":{"Name":"web","TaskTemplate":{"Networks":[{"Target":"net-1"}]}}}])";
constexpr const char* kOverlay =
    R"({"Id":"net-1","Name":"web-net","Driver":"overlay","Scope":"swarm","Attachable":true,"Ingress":false})";

struct FakeTask {
  std::string id;
  std::string state = "running";
  std::string address;              // on net-1
  std::string network = "net-1";
};

// A swarm manager with the service "web" on the attachable overlay network
// net-1 ("web-net"), whose task list the test changes as it goes.
class SwarmEngine {
 public:
  SwarmEngine() {
    auto& e = e_.Engine();
    e.On("GET", "/info", Reply::Json(200, kManager));
    e.On("GET", "/services", [](const EngineRequest& r) {
      auto filters = json::parse(r.query.count("filters") ? r.query.at("filters") : "{}");
      // As the engine: by name prefix, or by ID prefix.
      const auto* name = filters.as_object().if_contains("name");
      const auto* id = filters.as_object().if_contains("id");
      bool match = (name && name->as_object().contains("web")) || (id && id->as_object().contains("svc1"));
      return Reply::Json(200, match ? kWebService : "[]");
    });
    e.On("GET", "/networks/net-1", Reply::Json(200, kOverlay));
    e.On("GET", "/tasks", [this](const EngineRequest&) {
      std::lock_guard hold(mu_);
      if (failing_) return Reply::Json(500, R"({"message":"rpc error: code = Unavailable desc = the manager is restarting"})");
      json::array list;
      for (const auto& t : tasks_) {
        list.push_back(json::object{
            {"ID", t.id},
            {"ServiceID", "svc1abc"},
            {"DesiredState", "running"},
            {"Status", json::object{{"State", t.state}}},
            {"NetworksAttachments",
             json::array{json::object{{"Network", json::object{{"ID", t.network}}},
                                      {"Addresses", json::array{t.address + "/24"}}}}}});
      }
      return Reply::Json(200, json::serialize(list));
    });
  }

  ContainerModeEngine& Engine() { return e_; }
  void SetTasks(std::vector<FakeTask> tasks) {
    std::lock_guard hold(mu_);
    tasks_ = std::move(tasks);
  }
  void SetFailing(bool failing) {
    std::lock_guard hold(mu_);
    failing_ = failing;
  }

 private:
  std::mutex mu_;
  std::vector<FakeTask> tasks_;  // guarded by mu_
  bool failing_ = false;         // guarded by mu_
  ContainerModeEngine e_;        // last: its engine thread runs the handlers above until it goes
};

// Whether a request changed something on the engine.
bool changes(const std::string& route) { return route.rfind("GET ", 0) != 0; }

TEST(SwarmRefusalTest, RefusalsEndTheRunWithNothingMade) {
  struct Case {
    const char* name;
    std::string filter;
    std::function<void(FakeEngine&)> script;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"not in a swarm", "service=web",
       [](FakeEngine& e) { e.On("GET", "/info", Reply::Json(200, R"({"Swarm":{"LocalNodeState":"inactive"}})")); },
       "The Docker daemon at HOST is not part of a swarm: service= needs a swarm manager (docker swarm init, or "
       "DOCKER_HOST naming a manager of the swarm).\n"},
      {"a worker", "service=web",
       [](FakeEngine& e) {
         e.On("GET", "/info", Reply::Json(200, R"({"Swarm":{"LocalNodeState":"active","ControlAvailable":false}})"));
       },
       "The Docker daemon at HOST is a swarm worker: service= needs a swarm manager (DOCKER_HOST naming a manager, or "
       "docker node promote for this node).\n"},
      {"Podman", "service=web",
       [](FakeEngine& e) {
         e.On("GET", "/info", Reply::Json(200, R"({"ID":"p"})").WithHeader("Libpod-Api-Version", "4.3.1"));
       },
       "The engine at HOST is Podman, which has no swarm: service= needs a Docker swarm manager.\n"},
      {"info refused", "service=web",
       [](FakeEngine& e) { e.On("GET", "/info", Reply::Json(500, R"({"message":"info broke"})")); },
       "Error response from daemon: info broke\n"},
      {"no such service", "service=api", nullptr, "Service with service=api not found.\n"},
      {"a name prefix is not the service", "service=we", nullptr, "Service with service=we not found.\n"},
      {"no attachable overlay network", "service=web",
       [](FakeEngine& e) {
         e.On("GET", "/networks/net-1",
              Reply::Json(200, R"({"Id":"net-1","Name":"web-net","Driver":"overlay","Attachable":false})"));
       },
       "Service web is on no attachable overlay network, which the balancer container must join to reach its tasks; "
       "portlark changes none of your services or networks. These two commands would put it on one (the update "
       "restarts every task of the service):\n"
       "  docker network create --driver overlay --attachable portlark-web\n"
       "  docker service update --network-add portlark-web web\n"},
      {"the service's network is gone", "service=web",
       [](FakeEngine& e) { e.On("GET", "/networks/net-1", Reply::Json(404, R"({"message":"network net-1 not found"})")); },
       "Service web is on no attachable overlay network, which the balancer container must join to reach its tasks; "
       "portlark changes none of your services or networks. These two commands would put it on one (the update "
       "restarts every task of the service):\n"
       "  docker network create --driver overlay --attachable portlark-web\n"
       "  docker service update --network-add portlark-web web\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwarmEngine s;
    if (c.script) c.script(s.Engine().Engine());
    auto r = s.Engine().Run({"8080", "80", c.filter})->Wait();
    std::string want = c.out;
    if (auto at = want.find("HOST"); at != std::string::npos) want.replace(at, 4, s.Engine().Engine().DockerHost());
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 1);
    auto routes = s.Engine().Routes();
    EXPECT_EQ(std::count_if(routes.begin(), routes.end(), changes), 0) << ::testing::PrintToString(routes);
    // Not even the image is looked at, nor what earlier runs left.
    EXPECT_EQ(s.Engine().Count("GET", "/images/json"), 0u);
  }
}

class SwarmRunTest : public ::testing::Test {
 protected:
  void start(const std::string& filter = "service=web") {
    s_.Engine().ServeUpdatePorts(false);
    p_ = s_.Engine().Run({"8080", "80", filter});
    // Served from the balancer container's creation on, as the engine
    // publishes it.
    int port = s_.Engine().UpdatePort();
    ASSERT_NE(port, 0) << p_->Stdout() << p_->Stderr();
    update_ = std::make_unique<FakeUpdatePort>("127.0.0.1", port);
    ASSERT_EQ(update_->Error(), "");
    ASSERT_TRUE(p_->WaitForStdout("\n")) << p_->Stdout() << p_->Stderr();
    ASSERT_EQ(testing::WithoutMetricsLine(p_->Stdout()), "Forwarding 8080 to 80 in service web on network web-net\n") << p_->Stderr();
  }
  void TearDown() override {
    p_.reset();
    update_.reset();
  }

  // The updates posted so far: "+id ip" or "-id".
  std::vector<std::string> updates() const {
    std::vector<std::string> out;
    for (const auto& post : update_->Posts()) {
      auto m = json::parse(post.body);
      const std::string id(m.at("Endpoint").at("Id").as_string());
      out.push_back(m.at("Remove").as_bool() ? "-" + id : "+" + id + " " + std::string(m.at("Endpoint").at("Ip").as_string()));
    }
    return out;
  }
  bool waitForUpdates(const std::vector<std::string>& want) const {
    return Eventually([&] { return updates() == want; });
  }
  size_t logCount(const std::string& line) const {
    auto lines = LogLines(p_->Stderr());
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // What the engine's answers use lives here, not in a test body: the
  // engine's thread may still run an answer until the fixture goes.
  std::atomic<int> looks_{0};
  std::atomic<bool> stopped_{false};
  SwarmEngine s_;
  std::unique_ptr<ChildProcess> p_;
  std::unique_ptr<FakeUpdatePort> update_;
};

TEST_F(SwarmRunTest, PoolIsTheRunningTasksAndFollowsTheirList) {
  s_.SetTasks({{"t1", "running", "10.0.1.3"}, {"t2", "starting", "10.0.1.4"}});
  // By a prefix of its ID, as by its name.
  ASSERT_NO_FATAL_FAILURE(start("service=svc1"));
  auto create = s_.Engine().CreateRequest();
  EXPECT_EQ(create.at("Cmd"), json::parse(R"(["--host","--policy","random","--remote-client","8080","10.0.1.3:80:t1"])"));
  // The balancer container joins the service's network; no network is made
  // and no container of the user's listed.
  auto connects = s_.Engine().Engine().Requests("POST", "/networks/net-1/connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].Json(), json::parse(R"({"Container":"balancer-1"})"));
  EXPECT_EQ(s_.Engine().Count("POST", "/networks/create"), 0u);
  // (Only start-up's look for what earlier runs left lists containers.)
  for (const auto& list : s_.Engine().Engine().Requests("GET", "/containers/json")) {
    EXPECT_EQ(list.query.at("filters"), R"({"label":{"portlark.run.host":true}})");
  }
  auto events = s_.Engine().Engine().Requests("GET", "/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].query.at("filters"), R"({"type":{"service":true,"node":true}})");

  // Healthy now; then a rolling update lets t1 go and starts t3.
  s_.SetTasks({{"t1", "running", "10.0.1.3"}, {"t2", "running", "10.0.1.4"}});
  ASSERT_TRUE(waitForUpdates({"+t2 10.0.1.4"})) << ::testing::PrintToString(updates()) << p_->Stderr();
  s_.SetTasks({{"t2", "running", "10.0.1.4"}, {"t3", "running", "10.0.1.5"}});
  ASSERT_TRUE(Eventually([&] { return updates().size() == 3; })) << p_->Stderr();
  auto u = updates();
  EXPECT_EQ(std::set<std::string>(u.begin() + 1, u.end()), (std::set<std::string>{"-t1", "+t3 10.0.1.5"}));
  // Removed: every task goes.
  s_.SetTasks({});
  ASSERT_TRUE(Eventually([&] { return updates().size() == 5; })) << p_->Stderr();
  u = updates();
  EXPECT_EQ(std::set<std::string>(u.begin() + 3, u.end()), (std::set<std::string>{"-t2", "-t3"}));
}

TEST_F(SwarmRunTest, ServiceWithoutTasksStartsWithAnEmptyPoolAndSaysSo) {
  s_.SetTasks({{"t1", "starting", "10.0.1.3"}});
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(s_.Engine().CreateRequest().at("Cmd"),
            json::parse(R"(["--host","--policy","random","--remote-client","8080"])"));
  EXPECT_EQ(logCount("Service web has no running task yet; its tasks join the pool as they run."), 1u)
      << p_->Stderr();
  s_.SetTasks({{"t1", "running", "10.0.1.3"}});
  EXPECT_TRUE(waitForUpdates({"+t1 10.0.1.3"})) << ::testing::PrintToString(updates()) << p_->Stderr();
}

TEST_F(SwarmRunTest, ManagerThatRestartsIsSaidOnceAndThePoolIsRightWhenItIsBack) {
  s_.SetTasks({{"t1", "running", "10.0.1.3"}, {"t2", "running", "10.0.1.4"}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(s_.Engine().Events().WaitOpened());
  const size_t listed = s_.Engine().Count("GET", "/tasks");
  // Down: the lists fail and the event stream is cut.
  s_.SetFailing(true);
  s_.Engine().Engine().On("GET", "/events", Reply::Json(500, R"({"message":"restarting"})"));
  s_.Engine().Events().Cut();
  const std::string failing =
      "Cannot list the tasks of service web: Error response from daemon: rpc error: code = Unavailable desc = the "
      "manager is restarting The pool stays as it is until a list succeeds.";
  ASSERT_TRUE(Eventually([&] { return logCount(failing) == 1; })) << p_->Stderr();
  ASSERT_TRUE(s_.Engine().WaitFor("GET", "/tasks", listed + 4)) << p_->Stderr();
  EXPECT_EQ(logCount(failing), 1u);
  EXPECT_TRUE(update_->Posts().empty());

  // Back, with its tasks moved on meanwhile.
  s_.SetTasks({{"t2", "running", "10.0.1.4"}, {"t4", "running", "10.0.2.9"}});
  auto back = StreamHandle::Make();
  s_.Engine().Engine().On("GET", "/events", Reply::Held(back));
  s_.SetFailing(false);
  ASSERT_TRUE(back->WaitOpened(30s)) << p_->Stderr();
  ASSERT_TRUE(Eventually([&] { return updates().size() == 2; })) << p_->Stderr();
  auto u = updates();
  EXPECT_EQ(std::set<std::string>(u.begin(), u.end()), (std::set<std::string>{"-t1", "+t4 10.0.2.9"}));
  EXPECT_EQ(logCount("Listing the tasks of service web again."), 1u);
  EXPECT_TRUE(Eventually([&] { return logCount("Following the Docker event stream again.") == 1; }));
}

TEST_F(SwarmRunTest, TasksThatLeaveTheNetworkAreSaidAndLeaveThePool) {
  s_.SetTasks({{"t1", "running", "10.0.1.3"}, {"t2", "running", "10.0.1.4"}});
  ASSERT_NO_FATAL_FAILURE(start());
  // docker service update --network-rm web-net: the new tasks are elsewhere.
  s_.SetTasks({{"t1", "running", "10.0.1.3"}, {"t5", "running", "10.0.7.2", "net-9"}});
  const std::string said =
      "1 running task(s) of service web are not on network web-net, which the balancer container is on: they are "
      "left out of the pool.";
  ASSERT_TRUE(Eventually([&] { return logCount(said) == 1; })) << p_->Stderr();
  ASSERT_TRUE(waitForUpdates({"-t2"})) << ::testing::PrintToString(updates());
  s_.SetTasks({{"t6", "running", "10.0.7.3", "net-9"}, {"t5", "running", "10.0.7.2", "net-9"}});
  ASSERT_TRUE(waitForUpdates({"-t2", "-t1"})) << ::testing::PrintToString(updates());
  // Said once while it lasts.
  ASSERT_TRUE(s_.Engine().WaitFor("GET", "/tasks", s_.Engine().Count("GET", "/tasks") + 3));
  EXPECT_EQ(logCount(said), 1u);
  EXPECT_TRUE(p_->Running());
}

// docker service rm: the engine refuses a list of a service it no longer
// has, and the service's tasks are going away. The pool empties at once,
// said once; the run waits for Ctrl-C.
TEST_F(SwarmRunTest, RemovedServiceEmptiesThePoolAndIsSaidOnce) {
  s_.SetTasks({{"t1", "running", "10.0.1.3"}, {"t2", "running", "10.0.1.4"}});
  ASSERT_NO_FATAL_FAILURE(start());
  s_.Engine().Engine().On("GET", "/tasks", Reply::Json(404, R"({"message":"service svc1abc not found"})"));
  ASSERT_TRUE(Eventually([&] { return updates().size() == 2; })) << p_->Stderr();
  auto u = updates();
  EXPECT_EQ(std::set<std::string>(u.begin(), u.end()), (std::set<std::string>{"-t1", "-t2"}));
  ASSERT_TRUE(s_.Engine().WaitFor("GET", "/tasks", s_.Engine().Count("GET", "/tasks") + 3)) << p_->Stderr();
  EXPECT_EQ(logCount("Service web was removed; its tasks leave the pool."), 1u) << p_->Stderr();
  for (const auto& line : LogLines(p_->Stderr())) EXPECT_EQ(line.find("Cannot list"), std::string::npos) << line;
  EXPECT_EQ(updates().size(), 2u);
  EXPECT_TRUE(p_->Running());
}

// The user takes the service off its network and removes the network while
// the run goes on: the tasks leave the pool, and the interrupt's detach from
// a network that is gone is no failure of the clean-up.
TEST_F(SwarmRunTest, NetworkRemovedWhileRunningEmptiesThePoolAndTheInterruptEndsClean) {
  s_.SetTasks({{"t1", "running", "10.0.1.3"}, {"t2", "running", "10.0.1.4"}});
  ASSERT_NO_FATAL_FAILURE(start());
  auto& e = s_.Engine().Engine();
  e.On("GET", "/networks/net-1", Reply::Json(404, R"({"message":"network net-1 not found"})"));
  e.On("POST", "/networks/net-1/disconnect", Reply::Json(404, R"({"message":"network net-1 not found"})"));
  s_.SetTasks({{"t3", "running", "10.0.7.2", "net-9"}, {"t4", "running", "10.0.7.3", "net-9"}});
  ASSERT_TRUE(Eventually([&] { return updates().size() == 2; })) << p_->Stderr();
  auto u = updates();
  EXPECT_EQ(std::set<std::string>(u.begin(), u.end()), (std::set<std::string>{"-t1", "-t2"}));
  EXPECT_EQ(logCount("2 running task(s) of service web are not on network web-net, which the balancer container is "
                     "on: they are left out of the pool."),
            1u)
      << p_->Stderr();

  ASSERT_TRUE(WaitUntilTrapped(*p_, s_.Engine()));
  p_->Signal(SIGINT);
  auto r = p_->Wait(30s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s_.Engine().Count("POST", "/networks/net-1/disconnect"), 1u);
  EXPECT_EQ(s_.Engine().Count("POST", "/containers/balancer-1/kill"), 1u);
  for (const auto& line : LogLines(r.err)) EXPECT_EQ(line.find("Cleanup"), std::string::npos) << line;
}

// The balancer container is looked at with every list: one that stopped is
// started again and told what its command line lacks; a look that fails
// makes no other one, and is said once.
TEST_F(SwarmRunTest, StoppedBalancerIsStartedAgainAndAFailedLookMakesNoOther) {
  std::atomic<int>& looks = looks_;
  s_.Engine().Engine().On("GET", "/containers/balancer-1/json", [this](const EngineRequest&) {
    const int n = ++looks_;
    if (n > 1 && n <= 6) return Reply::Json(500, R"({"message":"inspect broke"})");
    // Stopped once, as a daemon's restart leaves it; running after its start.
    const bool running = n <= 1 || stopped_.exchange(true);
    return Reply::Json(200, R"({"Id":"balancer-1","State":{"Running":)" + std::string(running ? "true" : "false") + "}}");
  });
  s_.SetTasks({{"t1", "running", "10.0.1.3"}, {"t2", "running", "10.0.1.4"}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(Eventually([&] { return s_.Engine().Count("POST", "/containers/balancer-1/start") == 2; }))
      << p_->Stderr();
  EXPECT_EQ(logCount("Error response from daemon: inspect broke"), 1u) << p_->Stderr();
  EXPECT_EQ(logCount("The balancer container balancer-1 stopped; starting it again."), 1u) << p_->Stderr();
  EXPECT_EQ(s_.Engine().Count("POST", "/containers/create"), 1u);
  // Started again from its command line, which held both: nothing to tell.
  const size_t after = looks;
  ASSERT_TRUE(Eventually([&] { return looks > static_cast<int>(after) + 2; })) << p_->Stderr();
  EXPECT_TRUE(update_->Posts().empty()) << ::testing::PrintToString(updates());
  EXPECT_EQ(s_.Engine().Count("POST", "/containers/balancer-1/start"), 2u);
}

TEST_F(SwarmRunTest, InterruptDetachesTheBalancerFromTheUsersNetworkAndLeavesTheNetwork) {
  s_.SetTasks({{"t1", "running", "10.0.1.3"}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(WaitUntilTrapped(*p_, s_.Engine()));
  const size_t before = s_.Engine().Routes().size();
  p_->Signal(SIGINT);
  auto r = p_->Wait(30s);
  EXPECT_EQ(r.status, 0) << r.err;
  auto routes = s_.Engine().Routes();
  std::vector<std::string> teardown;
  for (size_t i = before; i < routes.size(); ++i) {
    if (changes(routes[i])) teardown.push_back(routes[i]);
  }
  EXPECT_EQ(teardown, (std::vector<std::string>{"POST /networks/net-1/disconnect", "POST /containers/balancer-1/kill"}));
  auto detach = s_.Engine().Engine().Requests("POST", "/networks/net-1/disconnect");
  ASSERT_EQ(detach.size(), 1u);
  EXPECT_EQ(detach[0].Json().at("Container"), "balancer-1");
  // The user's network is never removed nor inspected for others' containers.
  EXPECT_EQ(s_.Engine().Count("DELETE", "/networks/net-1"), 0u);
  EXPECT_EQ(s_.Engine().Count("GET", "/networks/net-1"), 1u);  // set-up's look at it
}

}  // namespace
}  // namespace portlark::testing
