// Name lookups that never end, cut short by the stop: an update's lookup of
// --docker-host on Ctrl-C (the update would otherwise hold the clean-up for
// its 10 s), and the daemon's own name on a closed terminal (the system's
// lookup would hold the run past the few seconds it has).
#include "container/run.h"

#include "support/container_fixture.h"
#include "support/name_server.h"
#include "support/metrics_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace portlark::testing {
namespace {

TEST(InterruptInFlightTest, StopCutsShortAnUpdatesNameLookup) {
  if (!UsePrivateNetwork()) GTEST_SKIP() << "no network namespace for a name server of our own";
  SilentNameServer dns;
  if (!dns.Failure().empty()) GTEST_SKIP() << dns.Failure();
  PrivateNameService names("127.0.0.1 localhost\n", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  if (auto why = names.Unavailable(); !why.empty()) GTEST_SKIP() << why;

  ContainerModeEngine e;
  e.Add({"c1", "10.0.0.1", {{"tier", "web"}}});
  std::vector<std::string> argv = names.Wrapper();
  argv.insert(argv.end(), {kProgram, "--docker-host=slow.test", "8080", "80", "label=tier=web"});
  ChildProcess p(argv, e.Env());
  ASSERT_TRUE(p.WaitForStdout("Forwarding")) << p.Stdout() << p.Stderr();
  ASSERT_TRUE(WaitUntilTrapped(p, e));
  // Set-up asked for the name already, when it looked whether the update
  // service answers; the update asks again.
  auto asks = [&] {
    auto asked = dns.Names();
    return std::count(asked.begin(), asked.end(), "slow.test");
  };
  const auto before = asks();
  e.Add({"c3", "10.0.0.3", {{"tier", "web"}}});
  e.Events().Push(ContainerEvent("start", "c3"));
  ASSERT_TRUE(Eventually([&] { return asks() > before; })) << "the name server was not asked";

  p.Signal(SIGINT);
  // Well inside the update's own 10 s.
  auto r = p.Wait(std::chrono::seconds(8));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::WithoutMetricsLine(r.out), "Forwarding 8080 to 80 in containers with label=tier=web\n"
                   "OS Interrupt signal received. Performing cleanup...Done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(e.Count("DELETE", "/networks/net-1"), 1u);
}

TEST(InterruptInFlightTest, HangUpCutsShortTheDaemonsNameLookup) {
  if (!UsePrivateNetwork()) GTEST_SKIP() << "no network namespace for a name server of our own";
  SilentNameServer dns;
  if (!dns.Failure().empty()) GTEST_SKIP() << dns.Failure();
  PrivateNameService names("127.0.0.1 localhost\n", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  if (auto why = names.Unavailable(); !why.empty()) GTEST_SKIP() << why;

  std::vector<std::string> argv = names.Wrapper();
  argv.insert(argv.end(), {kProgram, "8080", "80", "label=tier=web"});
  ChildProcess p(argv, {"DOCKER_HOST=tcp://daemon.test:2375", "DOCKER_API_VERSION=1.41", "DOCKER_CERT_PATH="});
  ASSERT_TRUE(WaitUntilTrapped(p.Pid()));
  ASSERT_TRUE(Eventually([&] {
    auto asked = dns.Names();
    return std::find(asked.begin(), asked.end(), "daemon.test") != asked.end();
  })) << "the name server was not asked";

  const auto start = std::chrono::steady_clock::now();
  p.Signal(SIGHUP);
  auto r = p.Wait(std::chrono::seconds(40));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, container::ContainerRun::kClosingBudget + std::chrono::milliseconds(1500));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "OS Interrupt signal received. Performing cleanup...Done.\n");
  // The first request only lists images.
  EXPECT_EQ(LogLines(r.err), (std::vector<std::string>{
                                 "Cleanup ran out of time: the request that set-up was waiting for was cut short."}));
}

}  // namespace
}  // namespace portlark::testing
