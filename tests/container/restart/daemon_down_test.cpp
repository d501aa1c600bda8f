// Ctrl-C while the Docker daemon is frozen (it takes connections and never
// answers) or stopped, against a daemon of the test's own in a network
// namespace of the test's own: the run ends within the console close's
// bound, names what it could not remove and ends with status 1; the next
// run finds what was left by its labels, takes it away and starts on the
// same port. Runs alone (it freezes and stops a daemon).
#include "support/container_fixture.h"
#include "container/run.h"
#include "support/real_engine.h"
#include "support/metrics_line.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <set>
#include <sstream>
#include <string>

namespace portlark::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Past the budget: the process's end on a loaded machine.
constexpr std::chrono::milliseconds kSlack{1500};

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::string> runNetworks() {
  return words(RunDocker({"network", "ls", "--quiet", "--filter", "label=portlark.run.host",
                          "--format", "{{.Name}}"}).out);
}

TEST(DaemonDownTest, InterruptSaysWhatItLeftAndTheNextRunRemovesIt) {
  if (::access("/usr/sbin/dockerd", X_OK) != 0 && ::access("/usr/bin/dockerd", X_OK) != 0) {
    if (RealEngineRequired()) FAIL() << "PORTLARK_REQUIRE_DOCKER=1 but dockerd is not installed";
    GTEST_SKIP() << "dockerd is not installed";
  }
  if (!UsePrivateNetwork()) GTEST_SKIP() << "no network namespace of our own: a second daemon would disturb the first";
  PrivateDaemon daemon;
  auto started = daemon.Start();
  ASSERT_TRUE(started.ok()) << started.error().Message();
  ::setenv("DOCKER_HOST", daemon.DockerHost().c_str(), 1);
  ::unsetenv("DOCKER_CERT_PATH");
  ::unsetenv("DOCKER_API_VERSION");
  if (auto why = BuildBalancerImage(); !why.empty()) FAIL() << why;

  RealEngine engine;
  const std::string label = engine.UniqueName("tier");
  const std::map<std::string, std::string> labels{{"portlark-test", label}};
  auto a = engine.RunReplier("A", 80, "", labels);
  ASSERT_TRUE(a.ok()) << a.error().Message();

  struct Case {
    const char* name;
    std::function<util::Status()> fail;
    std::function<util::Status()> mend;
    // The balancer container was stopped with the daemon: the next run
    // keeps it as it is. (A frozen daemon may still carry out the kill it
    // read before it froze once it goes on, so either may be.)
    bool balancerStopped;
  };
  const Case cases[] = {
      {"a frozen daemon", [&] { daemon.Signal(SIGSTOP); return util::Status(); },
       [&] { daemon.Signal(SIGCONT); return util::Status(); }, false},
      // The restart stops every container, the balancer's and A.
      {"a stopped daemon", [&] { return daemon.Stop(); }, [&] { return daemon.Start(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = util::RandomPort();
    ASSERT_TRUE(port.ok());
    const int hostPort = static_cast<int>(*port);
    const std::vector<std::string> argv = {kProgram, std::to_string(hostPort), "80", "label=portlark-test=" + label};
    const std::string forwarding =
        "Forwarding " + std::to_string(hostPort) + " to 80 in containers with label=portlark-test=" + label + "\n";
    auto p = std::make_unique<ChildProcess>(argv, std::vector<std::string>{"DOCKER_HOST=" + daemon.DockerHost()});
    ASSERT_TRUE(p->WaitForStdout("Forwarding", std::chrono::seconds(60))) << p->Stdout() << p->Stderr();
    ASSERT_EQ(askUntilAll(hostPort, {"A"}), std::set<std::string>{"A"}) << p->Stderr();
    const auto networks = runNetworks();
    ASSERT_EQ(networks.size(), 1u) << ::testing::PrintToString(networks);
    const std::string network = networks[0];
    const auto pid = p->Pid();

    auto failed = c.fail();
    ASSERT_TRUE(failed.ok()) << failed.error().Message();
    ASSERT_TRUE(WaitUntilTrapped(pid));
    const auto start = Clock::now();
    p->Signal(SIGINT);
    auto r = p->Wait(std::chrono::seconds(60));
    const auto took = Clock::now() - start;
    EXPECT_LT(took, container::ContainerRun::kClosingBudget + kSlack);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(testing::WithoutMetricsLine(r.out), forwarding + "OS Interrupt signal received. Performing cleanup...Incomplete.\n");
    // By name: the network and the balancer container.
    EXPECT_NE(r.err.find("network " + network), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("balancer container "), std::string::npos) << r.err;

    auto mended = c.mend();
    ASSERT_TRUE(mended.ok()) << mended.error().Message();
    // Its removal waits for every detach, which never came.
    EXPECT_EQ(runNetworks(), std::vector<std::string>{network});
    if (c.balancerStopped) {
      auto again = RunDocker({"start", *a});
      ASSERT_EQ(again.status, 0) << again.err;
    }

    // The next run on the same port.
    ChildProcess q(argv, {"DOCKER_HOST=" + daemon.DockerHost()});
    ASSERT_TRUE(q.WaitForStdout("Forwarding", std::chrono::seconds(60))) << q.Stdout() << q.Stderr();
    const std::string ended = "an ended run (process " + std::to_string(pid) + ")";
    EXPECT_NE(q.Stderr().find("Removed network " + network + " that " + ended + " left"), std::string::npos)
        << q.Stderr();
    if (c.balancerStopped) {
      EXPECT_EQ(q.Stderr().find("Stopped balancer container "), std::string::npos) << q.Stderr();
    }
    EXPECT_EQ(askUntilAll(hostPort, {"A"}), std::set<std::string>{"A"}) << q.Stderr();
    ASSERT_TRUE(WaitUntilTrapped(q.Pid()));
    q.Signal(SIGINT);
    auto end = q.Wait(std::chrono::seconds(60));
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(testing::WithoutMetricsLine(end.out), forwarding + "OS Interrupt signal received. Performing cleanup...Done.\n");
    EXPECT_TRUE(runNetworks().empty()) << ::testing::PrintToString(runNetworks());
  }

  for (const auto& id : words(RunDocker({"ps", "--all", "--quiet", "--no-trunc", "--filter",
                                         "label=portlark.run.host"}).out)) {
    engine.TrackContainer(id);
  }
  engine.Cleanup();
  EXPECT_TRUE(daemon.Stop().ok());
}

}  // namespace
}  // namespace portlark::testing
