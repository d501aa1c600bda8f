// Container mode through a restart of the Docker daemon, against a daemon of
// the test's own in a network namespace of the test's own: the run follows
// the daemon again, starts its balancer container again, adds what started
// after the restart and sends nothing to what went meanwhile; after Ctrl-C
// nothing of the run is left but its killed balancer container. Runs alone
// (it starts a daemon).
#include "support/container_fixture.h"
#include "support/real_engine.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

namespace portlark::testing {
namespace {

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(DaemonRestartTest, RunFollowsTheDaemonThroughARestart) {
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
  if (auto why = BuildBalancerImage(); !why.empty()) FAIL() << why;

  RealEngine engine;
  const std::string label = engine.UniqueName("tier");
  const std::map<std::string, std::string> labels{{"portlark-test", label}};
  auto a = engine.RunReplier("A", 80, "", labels);
  auto b = engine.RunReplier("B", 80, "", labels);
  ASSERT_TRUE(a.ok() && b.ok()) << (a.ok() ? b.error().Message() : a.error().Message());
  auto port = util::RandomPort();
  ASSERT_TRUE(port.ok());
  const int hostPort = static_cast<int>(*port);
  ChildProcess p({kProgram, "--policy", "round_robin", std::to_string(hostPort), "80", "label=portlark-test=" + label},
                 {"DOCKER_HOST=" + daemon.DockerHost()});
  ASSERT_TRUE(p.WaitForStdout("Forwarding", std::chrono::seconds(60))) << p.Stdout() << p.Stderr();
  ASSERT_EQ(askUntilAll(hostPort, {"A", "B"}), (std::set<std::string>{"A", "B"})) << p.Stderr();

  // The restart stops every container (none has a restart policy); B is
  // removed before the run has followed the daemon again.
  auto restarted = daemon.Restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error().Message();
  ASSERT_TRUE(engine.RemoveContainer(*b).ok());
  auto c = engine.RunReplier("C", 80, "", labels);
  ASSERT_TRUE(c.ok()) << c.error().Message();

  ASSERT_TRUE(p.WaitForStderr("Following the Docker event stream again.", std::chrono::seconds(60))) << p.Stderr();
  ASSERT_TRUE(p.WaitForStderr("Added " + *c + " ", std::chrono::seconds(60))) << p.Stderr();
  // The balancer started again from its first command line, which still
  // names A and B: each is taken out by an update of its own, sent beside
  // C's, so wait for both before asking.
  ASSERT_TRUE(p.WaitForStderr("Removed " + *a + " ", std::chrono::seconds(60))) << p.Stderr();
  ASSERT_TRUE(p.WaitForStderr("Removed " + *b + " ", std::chrono::seconds(60))) << p.Stderr();
  EXPECT_EQ(askUntilAll(hostPort, {"C"}), std::set<std::string>{"C"}) << p.Stderr();
  // A stopped with the daemon and B is gone: every connection reaches C.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ask(hostPort), "C") << "connection " << i << "\n" << p.Stderr();

  ASSERT_TRUE(WaitUntilTrapped(p.Pid()));
  p.Signal(SIGINT);
  auto r = p.Wait(std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("OS Interrupt signal received. Performing cleanup...Done.\n"), std::string::npos) << r.out;

  // Everything on this daemon is the test's: no network of the run is left,
  // and its one balancer container is there, killed.
  auto networks = RunDocker({"network", "ls", "--quiet", "--filter", "name=portlark_"});
  EXPECT_EQ(networks.status, 0);
  EXPECT_TRUE(words(networks.out).empty()) << networks.out;
  auto balancers = RunDocker({"ps", "--all", "--quiet", "--no-trunc", "--filter", "ancestor=zerevant/portlark:latest"});
  ASSERT_EQ(words(balancers.out).size(), 1u) << balancers.out;
  auto running = engine.ContainerRunning(words(balancers.out)[0]);
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(*running);
  engine.TrackContainer(words(balancers.out)[0]);
  // A, stopped by the restart while attached, can start again.
  auto again = RunDocker({"start", *a});
  EXPECT_EQ(again.status, 0) << again.err;

  engine.Cleanup();
  EXPECT_TRUE(daemon.Stop().ok());
}

}  // namespace
}  // namespace portlark::testing
