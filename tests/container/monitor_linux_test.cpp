// The event monitor's update deadline against a name server that never
// answers: the program runs in a network namespace of its own whose
// resolver points at the silent server (Linux).
#include "support/container_fixture.h"
#include "support/name_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace portlark::testing {
namespace {

// The update's time limit holds from the name lookup on: a --docker-host
// whose name server never answers does not hold the container's updates for
// the resolver's 30 s.
TEST(UpdateLookupTest, NameThatNeverResolvesEndsAtTheUpdatesDeadline) {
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
  e.Add({"c3", "10.0.0.3", {{"tier", "web"}}});
  e.Events().Push(ContainerEvent("start", "c3"));
  // The update allows itself 10 s; the resolver would wait 30.
  ASSERT_TRUE(p.WaitForStderr("Set --docker-host flag to fix this.", std::chrono::seconds(25))) << p.Stderr();
  auto lines = LogLines(p.Stderr());
  ASSERT_EQ(lines.size(), 2u) << p.Stderr();
  EXPECT_EQ(lines[0], boost::system::error_code(boost::asio::error::timed_out).message());
  auto asked = dns.Names();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "slow.test"), asked.end()) << "the name server was not asked";
}

}  // namespace
}  // namespace portlark::testing
