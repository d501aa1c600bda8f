// The accept loop end to end on loopback: which endpoint each connection
// reaches, what is logged, how the loop starts, stops and survives.
#include "balancer/balancer.h"
#include "forwarding/budget.h"

#include "support/loopback.h"
#include "util/os.h"
#include "util/util.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace portlark::balancer {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::Conn;
using testing::End;
using testing::ExpectPiped;
using testing::LogCapture;
using testing::RunningBalancer;
using testing::TestListener;

class BalancerTest : public ::testing::Test {
 protected:
  void SetUp() override { util::IgnoreBrokenPipe(); }
};

// The system's words for `e`, as the balancer logs them.
std::string textOf(asio::error::basic_errors e) { return boost::system::error_code(e).message(); }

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
    ExpectPiped(client, backend, "hello " + std::to_string(i));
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
  ExpectPiped(client, accepted, "after add");
  EXPECT_EQ(log.CountExact("No endpoints"), 2u);
}

TEST_F(BalancerTest, FailedDialIsLoggedAndClosesTheClient) {
  // A port nobody listens on: taken from the system, then let go.
  auto unused = util::RandomPort();
  ASSERT_TRUE(unused.ok());
  const std::string port = std::to_string(*unused);
  const std::string refused = textOf(asio::error::connection_refused);
  struct Case {
    const char* name;
    Endpoint endpoint;
    std::string logged;
  };
  const Case cases[] = {
      {"refused", {"x", "127.0.0.1", *unused}, "dial tcp 127.0.0.1:" + port + ": connect: " + refused},
      {"refused on the local machine", {"x", "", *unused}, "dial tcp 127.0.0.1:" + port + ": connect: " + refused},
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

// A socket listening on a port of its own on all IPv4 or all IPv6
// addresses, held the way other programs hold a port; with `sharePort`, one
// that lets other sockets share it where the system can (SO_REUSEPORT).
asio::ip::tcp::acceptor listenRaw(asio::io_context& ioc, const asio::ip::tcp& family, bool sharePort) {
  asio::ip::tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(family, ec);
#if defined(SO_REUSEPORT)
  if (sharePort) acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
#else
  static_cast<void>(sharePort);
#endif
  if (!ec) acceptor.bind({family, 0}, ec);
  if (!ec) acceptor.listen(16, ec);
  EXPECT_FALSE(ec) << ec.message();
  return acceptor;
}

TEST_F(BalancerTest, ListenFailureIsReturnedWithoutALogLine) {
  // The balancer may spread its port over one socket per loop; none of the
  // ways another program holds a port may let it in beside that program.
  RunningBalancer holder(Endpoints{});
  ASSERT_TRUE(holder.Listening());
  asio::io_context ioc;
  auto sharing = listenRaw(ioc, asio::ip::tcp::v6(), true);
  auto ipv4Only = listenRaw(ioc, asio::ip::tcp::v4(), false);
  ASSERT_TRUE(sharing.is_open() && ipv4Only.is_open());
  const uint16_t sharedPort = sharing.local_endpoint().port();
  const uint16_t ipv4Port = ipv4Only.local_endpoint().port();
  auto inUse = [](uint16_t port) {
    const std::string start = "listen tcp :" + std::to_string(port) + ": ";
    std::vector<std::string> texts{start + textOf(asio::error::address_in_use)};
#if defined(_WIN32)
    // Windows may call a port that another socket holds forbidden rather
    // than in use (Wine always does).
    texts.push_back(start + textOf(asio::error::access_denied));
#endif
    return texts;
  };
  struct Case {
    const char* name;
    int64_t port;
    std::vector<std::string> errors;  // any of them
  };
  const Case cases[] = {
      {"port of another balancer", holder.Port(), inUse(holder.Port())},
      {"port shared by another program's sockets", sharedPort, inUse(sharedPort)},
      {"port held on IPv4 only", ipv4Port, inUse(ipv4Port)},
      {"port beyond 65535", 70000, {"listen tcp: address 70000: invalid port"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto lb = Balancer::New(c.port, Endpoints{}, "random");
    util::Status started = lb->Start();
    ASSERT_FALSE(started.ok());
    EXPECT_THAT(started.error().Message(), ::testing::AnyOfArray(c.errors));
    EXPECT_EQ(lb->ListeningPort(), 0);
    EXPECT_TRUE(log.Lines().empty()) << log.Dump();
  }
  // The holder still has its port to itself.
  TestListener backend;
  holder->AddEndpoint(backend.Endpoint("b"));
  Conn client = Conn::Dial(holder.Port());
  Conn accepted = backend.Accept();
  ASSERT_TRUE(accepted.valid());
  ExpectPiped(client, accepted, "still the holder's");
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
  ExpectPiped(client, accepted, "before stop");

  util::Status stopped = lb->Stop();
  EXPECT_TRUE(stopped.ok()) << stopped.error().Message();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.Dump();
  const std::string canceled = ": " + textOf(asio::error::operation_aborted);
  EXPECT_TRUE(lines[0] == "accept tcp [::]:" + std::to_string(port) + canceled ||
              lines[0] == "accept tcp 0.0.0.0:" + std::to_string(port) + canceled)
      << lines[0];
  EXPECT_EQ(lines[1], "Connection is closed for port: " + std::to_string(port));

  EXPECT_FALSE(Conn::Dial(port).valid()) << "nothing listens after the stop";
  ExpectPiped(client, accepted, "after stop");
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
    ExpectPiped(client, accepted, std::string("to ") + c.name);
  }
}

// Lookups of one name at once share one query whatever their ports; each
// client is still dialled to the port of its own endpoint.
TEST_F(BalancerTest, OneNameOnTwoPortsDialsEachClientsOwnPort) {
  testing::GreetingEndpoint one("one"), two("two");
  RunningBalancer lb(Endpoints({{"a", "localhost", one.Port()}, {"b", "localhost", two.Port()}}), "round_robin");
  constexpr int kClients = 40;
  std::vector<Conn> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Conn::Dial(lb.Port()));
    ASSERT_TRUE(clients.back().valid()) << i;
  }
  std::map<std::string, int> greetings;
  for (auto& c : clients) {
    End how{};
    ++greetings[c.ReadToEnd(&how)];
  }
  EXPECT_EQ(greetings, (std::map<std::string, int>{{"one", kClients / 2}, {"two", kClients / 2}}));
}

TEST_F(BalancerTest, BothConnectionsOfAPairSendWithoutDelay) {
  TestListener backend;
  RunningBalancer lb(Endpoints({backend.Endpoint("b")}));
  Conn client = Conn::Dial(lb.Port());
  Conn accepted = backend.Accept();
  ASSERT_TRUE(accepted.valid());
  ExpectPiped(client, accepted, "find me");
  auto clientSide = testing::StateOf(client.fd());
  auto endpointSide = testing::StateOf(accepted.fd());
  ASSERT_TRUE(clientSide && endpointSide);
  const uint16_t clientPort = clientSide->localPort;
  const uint16_t dialledFrom = endpointSide->peerPort;

  // The balancer's two sockets live in this process: the one accepted from
  // the client, and the one it dialled the endpoint with.
  int found = 0;
  for (testing::NativeSocket s : testing::OpenSockets()) {
    auto state = testing::StateOf(s);
    if (!state) continue;
    bool acceptedSide = state->localPort == lb.Port() && state->peerPort == clientPort;
    bool dialledSide = state->localPort == dialledFrom && state->peerPort == backend.Port();
    if (!acceptedSide && !dialledSide) continue;
    ASSERT_TRUE(state->noDelay.has_value());
    EXPECT_TRUE(*state->noDelay) << (acceptedSide ? "accepted" : "dialled") << " socket";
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
  ExpectPiped(client, accepted, "holds the only place");
  // Enough clients that every accepting loop has one waiting.
  std::vector<Conn> queued;
  for (int i = 0; i < 64; ++i) queued.push_back(Conn::Dial(lb.Port()));

  util::Status stopped = lb.Stop();
  EXPECT_TRUE(stopped.ok());
  EXPECT_EQ(log.CountExact("Connection is closed for port: 0"), 1u) << log.Dump();
  for (auto& q : queued) EXPECT_NE(q.WaitEnd(), End::kTimeout) << "a queued client outlived its listener";
  EXPECT_FALSE(backend.Accept(50ms).valid()) << "a queued client was piped beyond the budget";
  ExpectPiped(client, accepted, "after the stop");
}

}  // namespace
}  // namespace portlark::balancer
