// The accept loop end to end on loopback: which endpoint each connection
// reaches, what is logged, how the loop starts, stops and survives.
#include "balancer/balancer.h"
#include "balancer/budget.h"

#include "loopback.h"
#include "util/os.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace portlark::balancer {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::End;
using testing::LogCapture;
using testing::RunningBalancer;
using testing::TestListener;

class BalancerTest : public ::testing::Test {
 protected:
  void SetUp() override { util::IgnoreBrokenPipe(); }
};

// Sends `ping` from the client, expects it at `backend`, answers, expects
// the answer at the client.
void expectPiped(Conn& client, Conn& backend, const std::string& ping) {
  ASSERT_TRUE(client.SendAll(ping));
  EXPECT_EQ(backend.Read(ping.size()), ping);
  ASSERT_TRUE(backend.SendAll("re:" + ping));
  EXPECT_EQ(client.Read(ping.size() + 3), "re:" + ping);
}

TEST_F(BalancerTest, RoundRobinStartsAtTheSecondEndpoint) {
  TestListener a, b, c;
  std::vector<TestListener*> backends{&a, &b, &c};
  RunningBalancer lb(Endpoints({a.Endpoint("a"), b.Endpoint("b"), c.Endpoint("c")}), "Round_Robin");
  ASSERT_TRUE(lb.Listening());

  const int expected[] = {1, 2, 0, 1, 2, 0};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    Conn client = Conn::Dial(lb.Port());
    ASSERT_TRUE(client.valid());
    Conn backend = backends[expected[i]]->Accept();
    ASSERT_TRUE(backend.valid());
    expectPiped(client, backend, "hello " + std::to_string(i));
  }
  for (auto* other : backends) EXPECT_FALSE(other->Accept(50ms).valid()) << "a connection went astray";
}

TEST_F(BalancerTest, EmptyListClosesEachConnectionUntilAnEndpointIsAdded) {
  LogCapture log;
  RunningBalancer lb(Endpoints{});
  ASSERT_TRUE(lb.Listening());

  for (int i = 1; i <= 2; ++i) {
    Conn client = Conn::Dial(lb.Port());
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(client.WaitEnd(), End::kEof);
    EXPECT_TRUE(log.WaitForExact("No endpoints", i)) << log.Dump();
  }

  TestListener backend;
  lb->AddEndpoint(backend.Endpoint("web1"));
  Conn client = Conn::Dial(lb.Port());
  Conn accepted = backend.Accept();
  ASSERT_TRUE(accepted.valid());
  expectPiped(client, accepted, "after add");
  EXPECT_EQ(log.CountExact("No endpoints"), 2u);
}

TEST_F(BalancerTest, FailedDialIsLoggedAndClosesTheClient) {
  // A port nobody listens on: taken from the system, then let go.
  auto unused = util::RandomPort();
  ASSERT_TRUE(unused.ok());
  const std::string port = std::to_string(*unused);
  struct Case {
    const char* name;
    Endpoint endpoint;
    std::string logged;
  };
  const Case cases[] = {
      {"refused", {"x", "127.0.0.1", *unused}, "dial tcp 127.0.0.1:" + port + ": connect: Connection refused"},
      {"refused on the local machine", {"x", "", *unused}, "dial tcp 127.0.0.1:" + port + ": connect: Connection refused"},
      {"negative port", {"x", "127.0.0.1", -1}, "dial tcp: address 127.0.0.1:-1: invalid port"},
      {"port beyond 65535", {"x", "127.0.0.1", 65536}, "dial tcp: address 127.0.0.1:65536: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    RunningBalancer lb(Endpoints({c.endpoint}));
    Conn client = Conn::Dial(lb.Port());
    ASSERT_TRUE(client.valid()) << "the client's connection must be accepted first";
    EXPECT_EQ(client.WaitEnd(), End::kEof);
    EXPECT_TRUE(log.WaitForExact(c.logged)) << log.Dump();
  }
}

TEST_F(BalancerTest, HostHoldingANulIsNoHost) {
  // The text before the NUL names a listening endpoint; a dial that stopped
  // reading at the NUL would reach it.
  TestListener lure;
  const std::string port = std::to_string(lure.Port());
  const std::string hosts[] = {std::string("127.0.0.1\0evil", 14), std::string("localhost\0", 10)};
  for (const auto& host : hosts) {
    SCOPED_TRACE(host.substr(0, host.find('\0')));
    LogCapture log;
    RunningBalancer lb(Endpoints({{"x", host, lure.Port()}}));
    Conn client = Conn::Dial(lb.Port());
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(client.WaitEnd(), End::kEof);
    const std::string shown = host.substr(0, host.find('\0'));
    EXPECT_TRUE(log.WaitFor([&](const std::string& l) {
      return l.starts_with("dial tcp: address " + shown) && l.ends_with(":" + port + ": host holds a NUL byte");
    })) << log.Dump();
    EXPECT_FALSE(lure.Accept(100ms).valid()) << "the text before the NUL was dialled";
  }
}

// A socket listening on `port` of all IPv4 or all IPv6 addresses, for
// holding a port the way other programs do; -1 when that fails.
int listenRaw(int family, uint16_t port, bool sharePort) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
#if defined(SO_REUSEPORT)
  if (sharePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
#else
  static_cast<void>(sharePort);
#endif
  sockaddr_storage addr{};
  socklen_t len = sizeof(sockaddr_in);
  if (family == AF_INET6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(port);
    len = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(port);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(addr).sin_port
                                         : reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
}

TEST_F(BalancerTest, ListenFailureIsReturnedWithoutALogLine) {
  // The balancer may spread its port over one socket per loop; none of the
  // ways another program holds a port may let it in beside that program.
  RunningBalancer holder(Endpoints{});
  ASSERT_TRUE(holder.Listening());
  struct Held {
    int fd;
    ~Held() { ::close(fd); }
  };
  Held sharing{listenRaw(AF_INET6, 0, true)};
  ASSERT_GE(sharing.fd, 0) << std::strerror(errno);
  Held ipv4Only{listenRaw(AF_INET, 0, false)};
  ASSERT_GE(ipv4Only.fd, 0) << std::strerror(errno);
  auto inUse = [](uint16_t port) { return "listen tcp :" + std::to_string(port) + ": Address already in use"; };
  struct Case {
    const char* name;
    int64_t port;
    std::string error;
  };
  const Case cases[] = {
      {"port of another balancer", holder.Port(), inUse(holder.Port())},
      {"port shared by another program's sockets", localPort(sharing.fd), inUse(localPort(sharing.fd))},
      {"port held on IPv4 only", localPort(ipv4Only.fd), inUse(localPort(ipv4Only.fd))},
      {"port beyond 65535", 70000, "listen tcp: address 70000: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto lb = Balancer::New(c.port, Endpoints{}, "random");
    util::Status started = lb->Start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().Message(), c.error);
    EXPECT_EQ(lb->ListeningPort(), 0);
    EXPECT_TRUE(log.Lines().empty()) << log.Dump();
  }
  // The holder still has its port to itself.
  TestListener backend;
  holder->AddEndpoint(backend.Endpoint("b"));
  Conn client = Conn::Dial(holder.Port());
  Conn accepted = backend.Accept();
  ASSERT_TRUE(accepted.valid());
  expectPiped(client, accepted, "still the holder's");
}

TEST_F(BalancerTest, ManyClientsAtOnceAreAllPiped) {
  // Enough clients at once that every accepting loop gets some.
  constexpr int kClients = 100;
  TestListener backend;
  RunningBalancer lb(Endpoints({backend.Endpoint("b")}));
  ASSERT_TRUE(lb.Listening());
  std::vector<Conn> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Conn::Dial(lb.Port()));
    ASSERT_TRUE(clients.back().valid()) << "client " << i;
    char id[16];
    std::snprintf(id, sizeof id, "client %03d", i);
    ASSERT_TRUE(clients.back().SendAll(id));
  }
  // They reach the endpoint in any order; each says who it is.
  std::vector<Conn> accepted(kClients);
  for (int i = 0; i < kClients; ++i) {
    Conn conn = backend.Accept();
    ASSERT_TRUE(conn.valid()) << i << " of " << kClients << " arrived";
    std::string id = conn.Read(10);
    ASSERT_TRUE(id.starts_with("client ")) << id;
    int n = std::stoi(id.substr(7));
    ASSERT_TRUE(n >= 0 && n < kClients && !accepted[n].valid()) << id;
    accepted[n] = std::move(conn);
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    ASSERT_TRUE(accepted[i].SendAll("re:" + std::to_string(i)));
    EXPECT_EQ(clients[i].Read(3 + std::to_string(i).size()), "re:" + std::to_string(i));
  }
}

TEST_F(BalancerTest, StopEndsTheLoopAndPairsGoOn) {
  LogCapture log;
  TestListener backend;
  // Port() is what the closing line names, so listen on a chosen port.
  std::unique_ptr<RunningBalancer> lb;
  for (int attempt = 0; attempt < 5 && !(lb && lb->Listening()); ++attempt) {
    auto port = util::RandomPort();
    ASSERT_TRUE(port.ok());
    lb = std::make_unique<RunningBalancer>(Endpoints({backend.Endpoint("b")}), "random", *port);
  }
  ASSERT_TRUE(lb->Listening());
  const uint16_t port = lb->Port();

  Conn client = Conn::Dial(port);
  Conn accepted = backend.Accept();
  ASSERT_TRUE(accepted.valid());
  expectPiped(client, accepted, "before stop");

  util::Status stopped = lb->Stop();
  EXPECT_TRUE(stopped.ok()) << stopped.error().Message();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.Dump();
  EXPECT_TRUE(lines[0] == "accept tcp [::]:" + std::to_string(port) + ": Operation canceled" ||
              lines[0] == "accept tcp 0.0.0.0:" + std::to_string(port) + ": Operation canceled")
      << lines[0];
  EXPECT_EQ(lines[1], "Connection is closed for port: " + std::to_string(port));

  EXPECT_FALSE(Conn::Dial(port).valid()) << "nothing listens after the stop";
  expectPiped(client, accepted, "after stop");
}

TEST_F(BalancerTest, StopRequestedBeforeStartEndsAtOnce) {
  LogCapture log;
  auto lb = Balancer::New(0, Endpoints{}, "random");
  std::stop_source stop;
  stop.request_stop();
  util::Status started = lb->Start(stop.get_token());
  EXPECT_TRUE(started.ok());
  EXPECT_EQ(log.CountExact("Connection is closed for port: 0"), 1u) << log.Dump();
}

TEST_F(BalancerTest, LocalDestinations) {
  struct Case {
    const char* name;
    std::string listenOn;
    std::string ip;
  };
  const Case cases[] = {
      {"empty ip, endpoint on 127.0.0.1", "127.0.0.1", ""},
      // 127.0.0.1 refuses; the next local address answers.
      {"empty ip, endpoint on ::1", "::1", ""},
      {"host name localhost", "127.0.0.1", "localhost"},
      {"bracketed IPv6 literal", "::1", "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestListener backend(c.listenOn);
    RunningBalancer lb(Endpoints({{"local", c.ip, backend.Port()}}));
    // The listener is dual-stack where the system has IPv6.
    Conn client = Conn::Dial(lb.Port(), c.listenOn);
    ASSERT_TRUE(client.valid());
    Conn accepted = backend.Accept();
    ASSERT_TRUE(accepted.valid());
    expectPiped(client, accepted, std::string("to ") + c.name);
  }
}

// The local and remote ports of a connected socket.
std::pair<uint16_t, uint16_t> portsOf(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return {0, 0};
  }
  auto port = [](const sockaddr_storage& a) {
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                        : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  };
  return {port(local), port(peer)};
}

TEST_F(BalancerTest, BothConnectionsOfAPairSendWithoutDelay) {
  TestListener backend;
  RunningBalancer lb(Endpoints({backend.Endpoint("b")}));
  Conn client = Conn::Dial(lb.Port());
  Conn accepted = backend.Accept();
  ASSERT_TRUE(accepted.valid());
  expectPiped(client, accepted, "find me");
  const uint16_t clientPort = portsOf(client.fd()).first;
  const uint16_t dialledFrom = portsOf(accepted.fd()).second;

  // The balancer's two sockets live in this process: the one accepted from
  // the client, and the one it dialled the endpoint with.
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    auto [local, peer] = portsOf(fd);
    bool acceptedSide = local == lb.Port() && peer == clientPort;
    bool dialledSide = local == dialledFrom && peer == backend.Port();
    if (!acceptedSide && !dialledSide) continue;
    int noDelay = 0;
    socklen_t len = sizeof noDelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
    EXPECT_NE(noDelay, 0) << (acceptedSide ? "accepted" : "dialled") << " socket";
    ++found;
  }
  EXPECT_EQ(found, 2);
}

TEST_F(BalancerTest, SlowDialDoesNotHoldUpOtherClients) {
  // A listener whose accept queue is full drops new handshakes, so a dial
  // to it hangs in the kernel's retries.
  TestListener stuck("127.0.0.1", 0);
  Conn filler = Conn::Dial(stuck.Port());
  ASSERT_TRUE(filler.valid());
  TestListener good;
  // Round robin sends one client to each. Clients arriving together may be
  // accepted by different loops in either order, so which one gets the
  // stuck endpoint is found out from what reaches the good one.
  RunningBalancer lb(Endpoints({good.Endpoint("good"), stuck.Endpoint("stuck")}), "round_robin");
  Conn clients[2] = {Conn::Dial(lb.Port()), Conn::Dial(lb.Port())};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clients[i].valid());
    ASSERT_TRUE(clients[i].SendAll("client " + std::to_string(i)));
  }
  Conn accepted = good.Accept(5s);
  ASSERT_TRUE(accepted.valid()) << "one client waited for the other one's dial";
  std::string id = accepted.Read(8);
  ASSERT_TRUE(id == "client 0" || id == "client 1") << id;
  Conn& served = clients[id == "client 0" ? 0 : 1];
  ASSERT_TRUE(accepted.SendAll("not held up"));
  EXPECT_EQ(served.Read(11), "not held up");
  EXPECT_FALSE(good.Accept(50ms).valid()) << "both clients went to the good endpoint";
}

TEST_F(BalancerTest, SpentBudgetLeavesClientsQueuedUntilAPairCloses) {
  constexpr size_t kBudget = 3;
  struct Reset {
    ~Reset() { PairBudget::SetSizeForTesting(std::nullopt); }
  } reset;
  PairBudget::SetSizeForTesting(kBudget);
  LogCapture log;
  TestListener backend;
  RunningBalancer lb(Endpoints({backend.Endpoint("b")}));
  ASSERT_TRUE(lb.Listening());
  ASSERT_EQ(PairBudget::Get().Size(), kBudget) << "Start sized the budget over the test's";

  // Connections past the budget complete their handshake in the listen
  // queue and are not accepted until a pair closes; each then goes through
  // whole.
  constexpr int kClients = 3 * kBudget;
  std::vector<Conn> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Conn::Dial(lb.Port()));
    ASSERT_TRUE(clients.back().valid()) << "client " << i;
    ASSERT_TRUE(clients.back().SendAll("client " + std::to_string(i)));
  }
  std::vector<int> served;
  while (served.size() < static_cast<size_t>(kClients)) {
    std::vector<Conn> accepted;
    for (size_t i = 0; i < kBudget; ++i) {
      accepted.push_back(backend.Accept());
      ASSERT_TRUE(accepted.back().valid()) << served.size() + i << " of " << kClients << " arrived";
    }
    EXPECT_FALSE(backend.Accept(200ms).valid()) << "a pair beyond the budget was set up";
    EXPECT_EQ(PairBudget::Get().Held(), kBudget);
    for (auto& a : accepted) {
      std::string id = a.Read(8);
      ASSERT_TRUE(id.starts_with("client ")) << id;
      int n = std::stoi(id.substr(7));
      ASSERT_TRUE(a.SendAll("re:" + std::to_string(n)));
      EXPECT_EQ(clients[n].Read(3 + std::to_string(n).size()), "re:" + std::to_string(n));
      served.push_back(n);
      // Both ends close: the pair is over, and its place goes to the next
      // client.
      a.Close();
      EXPECT_EQ(clients[n].WaitEnd(), End::kEof);
      clients[n].Close();
    }
  }
  std::sort(served.begin(), served.end());
  EXPECT_EQ(std::unique(served.begin(), served.end()), served.end()) << "a client was served twice";
  EXPECT_TRUE(testing::Eventually([] { return PairBudget::Get().Held() == 0; })) << PairBudget::Get().Held();
  EXPECT_TRUE(log.Lines().empty()) << log.Dump();
}

TEST_F(BalancerTest, StopEndsLoopsThatWaitForAPlace) {
  struct Reset {
    ~Reset() { PairBudget::SetSizeForTesting(std::nullopt); }
  } reset;
  PairBudget::SetSizeForTesting(1);
  LogCapture log;
  TestListener backend;
  RunningBalancer lb(Endpoints({backend.Endpoint("b")}));
  Conn client = Conn::Dial(lb.Port());
  Conn accepted = backend.Accept();
  ASSERT_TRUE(accepted.valid());
  expectPiped(client, accepted, "holds the only place");
  // Enough clients that every accepting loop has one waiting.
  std::vector<Conn> queued;
  for (int i = 0; i < 64; ++i) queued.push_back(Conn::Dial(lb.Port()));

  util::Status stopped = lb.Stop();
  EXPECT_TRUE(stopped.ok());
  EXPECT_EQ(log.CountExact("Connection is closed for port: 0"), 1u) << log.Dump();
  for (auto& q : queued) EXPECT_NE(q.WaitEnd(), End::kTimeout) << "a queued client outlived its listener";
  EXPECT_FALSE(backend.Accept(50ms).valid()) << "a queued client was piped beyond the budget";
  expectPiped(client, accepted, "after the stop");
}

TEST_F(BalancerTest, AcceptSurvivesRunningOutOfDescriptors) {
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
    expectPiped(client, accepted, "warm");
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
