// A Swarm service's tasks as the pool, against the test daemon made a
// single-node swarm: tasks of a FROM-scratch image on an attachable overlay
// network, reached through the balancer container's published port while
// the service is scaled, updated, health-checked and removed; the errors
// that make nothing; and what an interrupt leaves of the run (the kept
// balancer container only) and of the service (its version).
//
// Each task answers a connection with its host name, which is the first 12
// characters of its container's ID.
#include "support/container_fixture.h"
#include "docker/client.h"
#include "support/real_engine.h"
#include "support/real_swarm.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace portlark::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Skips a test of a build that does not run them, saying so.
#if defined(PORTLARK_SWARM_TESTS)
#define PORTLARK_NEED_SWARM_BUILD() \
  do {                              \
  } while (0)
#else
#define PORTLARK_NEED_SWARM_BUILD()                                                                       \
  GTEST_SKIP() << "the swarm tests run in the default build only (the engine's answers do not change with " \
                  "the sanitizers or the word size)"
#endif

const std::string& balancerImageUnavailable() {
  static const std::string why = BuildBalancerImage();
  return why;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// `docker <args>`, its output trimmed; a failure of the test otherwise.
std::string docker(const std::vector<std::string>& args) {
  auto r = RunDocker(args, 120s);
  EXPECT_EQ(r.status, 0) << "docker " << ::testing::PrintToString(args) << ": " << r.err;
  return trimmed(r.out);
}

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::string line;
  for (char c : text + "\n") {
    if (c != '\n') {
      line += c;
    } else if (!line.empty()) {
      out.insert(line);
      line.clear();
    }
  }
  return out;
}

class SwarmOutsideRealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PORTLARK_NEED_SWARM_BUILD();
    PORTLARK_NEED_REAL_ENGINE();
    if (RealEngineIsPodman()) GTEST_SKIP() << "Podman has no swarm (its refusal is tested against a fake engine)";
    if (const auto& why = balancerImageUnavailable(); !why.empty()) FAIL() << why;
    auto image = engine_.BusyboxImage();
    ASSERT_TRUE(image.ok()) << image.error().Message();
    image_ = *image;
    auto port = util::RandomPort();
    ASSERT_TRUE(port.ok());
    hostPort_ = static_cast<int>(*port);
    auto client = docker::Client::FromEnvironment();
    ASSERT_TRUE(client.ok()) << client.error().Message();
    client_ = *client;
    containersAtStart_ = containers();
  }

  void TearDown() override {
    // A run still going is interrupted, so that it takes its balancer
    // container off the test's network; the kept container is removed.
    if (p_ && p_->Running()) {
      p_->Signal(SIGINT);
      (void)p_->Wait(30s);
    }
    p_.reset();
    for (const auto& c : lines(trimmed(RunDocker({"ps", "-aq", "--no-trunc", "--filter", "label=portlark.run.host"}).out))) {
      if (!containersAtStart_.count(c)) engine_.TrackContainer(c);
    }
    for (auto it = services_.rbegin(); it != services_.rend(); ++it) (void)RunDocker({"service", "rm", *it});
    // The swarm would take seconds over its tasks' containers (each running
    // one is given its stop grace period, and the exited ones go later); the
    // service is gone, so they are removed at once.
    for (int i = 0; i < 100 && !services_.empty(); ++i) {
      std::set<std::string> left;
      for (const auto& s : services_) {
        auto ids = lines(trimmed(RunDocker({"ps", "-aq", "--filter", "label=com.docker.swarm.service.name=" + s}).out));
        left.insert(ids.begin(), ids.end());
      }
      if (left.empty()) break;
      std::vector<std::string> rm{"rm", "--force"};
      rm.insert(rm.end(), left.begin(), left.end());
      (void)RunDocker(rm);
      std::this_thread::sleep_for(100ms);
    }
    // The manager lets a network go once it has dropped the service's tasks.
    for (const auto& n : networks_) {
      for (int i = 0; i < 50 && RunDocker({"network", "rm", n}).status != 0; ++i) {
        if (RunDocker({"network", "inspect", n}).status != 0) break;  // gone after all
        std::this_thread::sleep_for(100ms);
      }
    }
    engine_.Cleanup();
  }

  // An overlay network of the test's own.
  std::string network(bool attachable) {
    std::string name = engine_.UniqueName("ov");
    std::vector<std::string> args{"network", "create", "--driver", "overlay"};
    if (attachable) args.push_back("--attachable");
    args.push_back(name);
    docker(args);
    networks_.push_back(name);
    return name;
  }

  // A service of `replicas` tasks answering on port 80 with their host
  // names, created and converged; its name.
  std::string service(const std::string& net, int replicas, const std::vector<std::string>& options = {},
                      std::vector<std::string> command = {"nc", "-ll", "-p", "80", "-e", "/bin/busybox", "hostname"}) {
    std::string name = engine_.UniqueName("svc");
    std::vector<std::string> args{"service", "create", "--detach", "--quiet", "--name", name, "--network", net,
                                  "--replicas", std::to_string(replicas), "--stop-grace-period", "3s"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(image_);
    args.insert(args.end(), command.begin(), command.end());
    docker(args);
    services_.push_back(name);
    return name;
  }

  std::string serviceId(const std::string& name) { return docker({"service", "inspect", "--format", "{{.ID}}", name}); }
  std::string specVersion(const std::string& name) {
    return docker({"service", "inspect", "--format", "{{.Version.Index}}", name});
  }

  // The host names of the tasks that the swarm wants running and that run.
  std::set<std::string> running(const std::string& id) {
    std::set<std::string> out;
    auto tasks = client_->TaskList(id);
    if (!tasks) return out;
    for (const auto& t : *tasks) {
      if (t.state == "running" && t.containerId.size() >= 12) out.insert(t.containerId.substr(0, 12));
    }
    return out;
  }
  bool converged(const std::string& id, size_t n) {
    return Eventually([&] { return running(id).size() == n; }, 60s);
  }

  void run(const std::string& filter) {
    p_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kProgram, "--policy", "round_robin", std::to_string(hostPort_), "80", filter});
  }
  std::string forwarding(const std::string& svc, const std::string& net) const {
    return "Forwarding " + std::to_string(hostPort_) + " to 80 in service " + svc + " on network " + net + "\n";
  }

  // Connections until every one of `want` has answered, then `n` more, all
  // of which must be answered by one of them.
  void expectPoolIs(const std::set<std::string>& want, size_t n = 10) {
    EXPECT_EQ(askUntilAll(hostPort_, want, 300), want) << p_->Stderr();
    auto more = replies(hostPort_, n);
    EXPECT_EQ(more.size(), n);
    for (const auto& r : more) EXPECT_TRUE(want.count(r)) << r << " is not in the pool";
  }

  // Every container and network of the daemon, by ID.
  std::set<std::string> containers() { return lines(docker({"ps", "-aq", "--no-trunc"})); }
  std::set<std::string> networks() { return lines(docker({"network", "ls", "-q", "--no-trunc"})); }

  RealEngine engine_;
  std::shared_ptr<docker::Client> client_;
  std::string image_;
  int hostPort_ = 0;
  std::vector<std::string> services_;
  std::vector<std::string> networks_;
  std::set<std::string> containersAtStart_;
  std::unique_ptr<ChildProcess> p_;
};

// The tests that need the swarm; each test process makes and leaves its own.
class SwarmRealEngineTest : public SwarmOutsideRealEngineTest {
 protected:
  void SetUp() override {
    SwarmOutsideRealEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto made = swarm_.Init();
    ASSERT_TRUE(made.ok()) << made.error().Message();
  }
  void TearDown() override {
    SwarmOutsideRealEngineTest::TearDown();
    swarm_.Leave();
  }

  SingleNodeSwarm swarm_;
};

TEST_F(SwarmRealEngineTest, TasksShareTheConnectionsAndThePoolFollowsScalingAndInterruptChangesNothing) {
  const auto testStart = Clock::now();
  const std::string net = network(true);
  const std::string svc = service(net, 3);
  const std::string id = serviceId(svc);
  ASSERT_TRUE(converged(id, 3));
  const std::string before = specVersion(svc);
  const auto containersBefore = containers();
  const auto networksBefore = networks();

  // By a prefix of its ID, as by its name.
  run("service=" + id.substr(0, 10));
  ASSERT_TRUE(p_->WaitForStdout(forwarding(svc, net), 60s)) << p_->Stdout() << p_->Stderr();
  expectPoolIs(running(id), 12);
  EXPECT_EQ(specVersion(svc), before);

  for (int scale : {5, 1}) {
    SCOPED_TRACE("scaled to " + std::to_string(scale));
    docker({"service", "scale", "--detach", svc + "=" + std::to_string(scale)});
    ASSERT_TRUE(converged(id, static_cast<size_t>(scale)));
    const auto settled = Clock::now();
    auto want = running(id);
    // The pool follows: within about two seconds once the swarm has
    // settled; the bound here only catches a pool that never follows.
    ASSERT_TRUE(Eventually(
        [&] {
          auto seen = askUntilAll(hostPort_, want, 2 * scale);
          auto next = replies(hostPort_, 4);
          return seen == want && std::all_of(next.begin(), next.end(), [&](auto& r) { return want.count(r) > 0; });
        },
        30s))
        << p_->Stderr();
    std::cout << "the pool followed a scale to " << scale << " within "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - settled).count()
              << " ms of the swarm settling\n";
    expectPoolIs(want);
  }

  const std::string scaled = specVersion(svc);
  ASSERT_TRUE(WaitUntilTrapped(p_->Pid()));
  p_->Signal(SIGINT);
  auto r = p_->Wait(60s);
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the kept balancer container is new, stopped and off the user's
  // network, which is left as it was, and the service's definition is untouched.
  EXPECT_EQ(specVersion(svc), scaled);
  auto now = containers();
  std::vector<std::string> added;
  for (const auto& c : now) {
    if (!containersBefore.count(c) && docker({"inspect", "--format", "{{index .Config.Labels \"com.docker.swarm.task.id\"}}", c}).empty()) {
      added.push_back(c);
    }
  }
  ASSERT_EQ(added.size(), 1u) << ::testing::PrintToString(added);
  engine_.TrackContainer(added[0]);
  EXPECT_EQ(docker({"inspect", "--format", "{{.Config.Image}} {{.State.Running}}", added[0]}),
            "zerevant/portlark:latest false");
  EXPECT_EQ(docker({"inspect", "--format", "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}", added[0]})
                .find(net),
            std::string::npos);
  EXPECT_EQ(networks(), networksBefore);
  std::cout << "this test took "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - testStart).count() << " s\n";
}

// A rolling update with a stop grace period: no client connection fails,
// and none reaches a task later than a second after the swarm stopped
// wanting it. Then the service's removal empties the pool.
TEST_F(SwarmRealEngineTest, RollingUpdateLosesNoConnectionAndServiceRemovalEmptiesThePool) {
  const std::string net = network(true);
  const std::string svc = service(net, 2, {"--update-parallelism", "1", "--update-delay", "1s"});
  const std::string id = serviceId(svc);
  ASSERT_TRUE(converged(id, 2));
  run("service=" + svc);
  ASSERT_TRUE(p_->WaitForStdout(forwarding(svc, net), 60s)) << p_->Stdout() << p_->Stderr();
  const auto old = running(id);
  expectPoolIs(old, 4);

  // When each task left the list of those the swarm wants running, as seen
  // from here (a little late at worst, which only loosens the check).
  std::mutex mu;
  std::map<std::string, Clock::time_point> left;  // guarded by mu
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    std::set<std::string> seen = old;
    while (!done) {
      auto tasks = client_->TaskList(id);
      if (tasks) {
        std::set<std::string> now;
        for (const auto& t : *tasks) {
          if (t.containerId.size() >= 12) now.insert(t.containerId.substr(0, 12));
        }
        std::lock_guard hold(mu);
        for (const auto& s : seen) {
          if (!now.count(s) && !left.count(s)) left[s] = Clock::now();
        }
        seen.insert(now.begin(), now.end());
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  struct Asked {
    Clock::time_point at;
    std::string reply;
  };
  std::vector<Asked> asked;
  docker({"service", "update", "--detach", "--force", svc});
  const auto deadline = Clock::now() + 90s;
  while (Clock::now() < deadline) {
    auto at = Clock::now();
    asked.push_back({at, ask(hostPort_)});
    auto now = running(id);
    bool renewed = now.size() == 2;
    for (const auto& s : now) renewed = renewed && !old.count(s);
    if (renewed && asked.size() > 20) break;
    std::this_thread::sleep_for(20ms);
  }
  done = true;
  watcher.join();
  const auto renewed = running(id);
  ASSERT_EQ(renewed.size(), 2u);
  for (const auto& s : renewed) ASSERT_FALSE(old.count(s)) << "the update did not end in time";
  std::lock_guard hold(mu);
  size_t toNew = 0;
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    EXPECT_FALSE(asked[i].reply.empty()) << "a client connection failed during the update";
    if (auto gone = left.find(asked[i].reply); gone != left.end()) {
      EXPECT_LE(asked[i].at, gone->second + 1s)
          << asked[i].reply << " was reached "
          << std::chrono::duration_cast<std::chrono::milliseconds>(asked[i].at - gone->second).count()
          << " ms after it was let go";
    }
    toNew += renewed.count(asked[i].reply);
  }
  EXPECT_EQ(left.size(), old.size());
  EXPECT_GT(toNew, 0u);
  std::cout << asked.size() << " connections during the update\n";
  // The last task may have turned running a moment before the loop saw it;
  // the pool takes it in at its next list.
  EXPECT_TRUE(Eventually([&] { return askUntilAll(hostPort_, renewed, 20) == renewed; }, 10s)) << p_->Stderr();
  expectPoolIs(renewed, 4);

  // Its tasks answer through their stop grace period: the pool lets them go
  // first, as it did in the update.
  docker({"service", "rm", svc});
  const auto removed = Clock::now();
  std::vector<Asked> late;
  ASSERT_TRUE(Eventually(
      [&] {
        auto at = Clock::now();
        auto reply = ask(hostPort_);
        if (!reply.empty() && at > removed + 1s) late.push_back({at, reply});
        return reply.empty();
      },
      30s));
  for (const auto& a : late) {
    ADD_FAILURE() << a.reply << " was reached "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(a.at - removed).count()
                  << " ms after its service was removed";
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ask(hostPort_), "") << "the pool is empty";
}

// A task with a health check is "starting" until its check passes: it gets
// no connection before, and connections once it runs.
TEST_F(SwarmRealEngineTest, HealthCheckedTaskGetsNoConnectionBeforeItIsHealthy) {
  // The check in the image, in exec form: a FROM-scratch image has no shell
  // for the --health-cmd form. The start period keeps the checks that fail
  // before /ready exists from counting: without it the first one marks the
  // container unhealthy, the swarm stops the task, and the check that passes
  // during its stop grace period meets a task that is going away (the
  // daemon then fails it with "network sandbox does not exist"), so that no
  // task ever runs.
  ContextFile binary;
  binary.name = "busybox";
  binary.sourcePath = "/bin/busybox";
  binary.executable = true;
  auto health = engine_.BuildImage(
      "portlark-test/health:" + util::RandomChars(12),
      "FROM scratch\nCOPY busybox /bin/busybox\n"
      "HEALTHCHECK --interval=1s --timeout=1s --retries=1 --start-period=60s "
      "CMD [\"/bin/busybox\", \"test\", \"-e\", \"/ready\"]\n"
      "ENTRYPOINT [\"/bin/busybox\"]\n",
      {binary});
  ASSERT_TRUE(health.ok()) << health.error().Message();
  image_ = *health;
  const std::string net = network(true);
  // It listens from the start: a pool that took it in while it is starting
  // would have it answer.
  const std::string svc =
      service(net, 1, {}, {"sh", "-c", "(sleep 4; touch /ready) & exec nc -ll -p 80 -e /bin/busybox hostname"});
  const std::string id = serviceId(svc);
  run("service=" + svc);
  ASSERT_TRUE(p_->WaitForStdout(forwarding(svc, net), 60s)) << p_->Stdout() << p_->Stderr();
  // Connections as the task comes up, and the last time it was seen not
  // running yet: any answer that came before then came too early.
  Clock::time_point lastStarting{};
  Clock::time_point firstUp{};
  std::set<std::string> taskIds;
  std::vector<std::pair<Clock::time_point, std::string>> answered;  // when the answer had come
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    auto tasks = client_->TaskList(id);
    ASSERT_TRUE(tasks.ok()) << tasks.error().Message();
    bool up = false;
    for (const auto& t : *tasks) {
      // A second task is the swarm replacing the first, which failed: its
      // verdict on this test's service, not on the pool. Said at once, in
      // the swarm's words.
      taskIds.insert(t.id);
      ASSERT_EQ(taskIds.size(), 1u)
          << "the swarm replaced the task: "
          << docker({"service", "ps", "--no-trunc", "--format", "{{.CurrentState}} {{.Error}}", svc});
      if (t.state == "running") {
        up = true;
      } else {
        lastStarting = Clock::now();
      }
    }
    if (up && firstUp == Clock::time_point{}) firstUp = Clock::now();
    std::string reply = ask(hostPort_);
    if (!reply.empty()) answered.emplace_back(Clock::now(), reply);
    if (up && answered.size() >= 3) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(answered.size(), 3u) << p_->Stderr();
  EXPECT_NE(lastStarting, Clock::time_point{}) << "the task was never seen starting";
  for (const auto& [at, reply] : answered) EXPECT_GT(at, lastStarting) << reply << " answered before it was healthy";
  const auto task = running(id);
  for (const auto& [at, reply] : answered) EXPECT_TRUE(task.count(reply)) << reply << " is not the task";
  std::cout << "the first answer came "
            << std::chrono::duration_cast<std::chrono::milliseconds>(answered.front().first - firstUp).count()
            << " ms after the task was seen running\n";
}

// Errors that make nothing: a service on no attachable overlay network, one
// that does not exist.
TEST_F(SwarmRealEngineTest, ServiceThatCannotBeReachedOrIsMissingMakesNothing) {
  const std::string net = network(false);
  const std::string svc = service(net, 1);
  ASSERT_TRUE(converged(serviceId(svc), 1));
  const auto containersBefore = containers();
  const auto networksBefore = networks();
  const std::string version = specVersion(svc);
  struct Case {
    std::string filter;
    std::string out;
  };
  const Case cases[] = {
      {"service=" + svc,
       "Service " + svc +
           " is on no attachable overlay network, which the balancer container must join to reach its tasks; "
           "portlark changes none of your services or networks. These two commands would put it on one (the "
           "update restarts every task of the service):\n"
           "  docker network create --driver overlay --attachable portlark-" + svc + "\n"
           "  docker service update --network-add portlark-" + svc + " " + svc + "\n"},
      {"service=" + svc + "x", "Service with service=" + svc + "x not found.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto r = RunProgram({std::to_string(hostPort_), "80", c.filter}, 60s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(containers(), containersBefore);
  EXPECT_EQ(networks(), networksBefore);
  EXPECT_EQ(specVersion(svc), version);
}

// A daemon that is not in a swarm: refused before anything is made.
TEST_F(SwarmOutsideRealEngineTest, DaemonOutsideASwarmIsRefusedWithNothingMade) {
  auto state = SwarmState();
  ASSERT_TRUE(state.ok()) << state.error().Message();
  if (*state != "inactive") GTEST_SKIP() << "the daemon is in a swarm (" << *state << ")";
  const auto containersBefore = containers();
  const auto networksBefore = networks();
  auto r = RunProgram({std::to_string(hostPort_), "80", "service=web"}, 60s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "The Docker daemon at " + RealEngineHost() +
                       " is not part of a swarm: service= needs a swarm manager (docker swarm init, or DOCKER_HOST "
                       "naming a manager of the swarm).\n");
  EXPECT_EQ(containers(), containersBefore);
  EXPECT_EQ(networks(), networksBefore);
}

}  // namespace
}  // namespace portlark::testing
