// The accept loop when the process runs out of descriptors: an open-file
// limit lowered with setrlimit, which only Linux has.
#include "balancer/balancer.h"

#include "support/loopback.h"
#include "util/log.h"
#include "util/os.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace portlark::balancer {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::ExpectPiped;
using testing::LogCapture;
using testing::RunningBalancer;
using testing::TestListener;

class BalancerLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { util::IgnoreBrokenPipe(); }
};

TEST_F(BalancerLimitTest, AcceptSurvivesRunningOutOfDescriptors) {
  LogCapture log;
  TestListener drain;
  RunningBalancer lb(Endpoints({drain.Endpoint("drain")}));
  ASSERT_TRUE(lb.Listening());

  // The clients' sockets exist before the limit drops; only the balancer's
  // side then needs new descriptors.
  std::vector<Conn> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(Conn::Unconnected());
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  // One pair served and one line logged first. Besides showing the path
  // works, this matters under the undefined-behaviour sanitizer: it checks
  // an object's type the first time it meets it by copying memory through a
  // pipe of its own, which fails when descriptors are short.
  {
    Conn client = Conn::Dial(lb.Port());
    Conn accepted = drain.Accept();
    ASSERT_TRUE(accepted.valid());
    ExpectPiped(client, accepted, "warm");
  }
  util::Log("before the shortage:", boost::system::error_code(EMFILE, boost::system::system_category()).message());

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 1 + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  // A client whose dial failed for want of a descriptor is closed, which
  // frees one for the next accept; with the loops taking turns that way
  // (few cores) accept itself may never come up short. So the free
  // descriptors, and any that come free later, are kept here until it does.
  std::vector<int> taken;
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  for (auto& c : clients) ASSERT_TRUE(c.ConnectTo(lb.Port())) << std::strerror(errno);
  auto acceptShort = [](const std::string& l) {
    return l.starts_with("accept tcp ") && l.ends_with(": Too many open files");
  };
  for (auto deadline = testing::Clock::now() + 30s; log.Count(acceptShort) == 0 && testing::Clock::now() < deadline;) {
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    std::this_thread::sleep_for(10ms);
  }
  for (int fd : taken) ::close(fd);
  EXPECT_GT(log.Count(acceptShort), 0u) << log.Dump();
  EXPECT_FALSE(lb.Done()) << "the accept loop ended";

  // Let everything go, and swap in a fresh endpoint: connections still
  // queued at the drained one are closed as they arrive.
  clients.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  TestListener fresh;
  lb->AddEndpoint(fresh.Endpoint("fresh"));
  lb->DeleteEndpoint("drain");
  std::atomic<bool> draining{true};
  std::thread drainer([&] {
    while (draining.load()) drain.Accept(20ms);
  });

  Conn client = Conn::Dial(lb.Port());
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(client.SendAll("served again"));
  bool served = false;
  auto deadline = testing::Clock::now() + 10s;
  while (!served && testing::Clock::now() < deadline) {
    Conn accepted = fresh.Accept(100ms);
    // Leftovers of the closed clients end at once; ours says something.
    if (accepted.valid() && accepted.Read(12, nullptr, 2s) == "served again") {
      ASSERT_TRUE(accepted.SendAll("yes"));
      EXPECT_EQ(client.Read(3), "yes");
      served = true;
    }
  }
  draining.store(false);
  drainer.join();
  EXPECT_TRUE(served);
  EXPECT_FALSE(lb.Done());
  EXPECT_EQ(log.CountExact("Connection is closed for port: 0"), 0u);
}

}  // namespace
}  // namespace portlark::balancer
