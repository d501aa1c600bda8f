// Which loop takes a connection, and pairs on the Linux event loops whose
// news comes early: an endpoint that answers and ends its stream the moment
// it is connected, a client that ends its own before the dial is done.
#include "balancer/balancer.h"
#include "forwarding/serve.h"

#include "support/loopback.h"
#include "util/os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace portlark::balancer {
namespace {

using namespace std::chrono_literals;
using testing::BlockedLoops;
using testing::Conn;
using testing::End;
using testing::RunningBalancer;
using testing::TestListener;

// Every client is piped while some loops do not run: whichever loop is free
// takes the next connection. With a socket per loop that the system hashes
// connections to, those hashed to a blocked loop would wait for it.
TEST(AcceptShare, ClientsArePipedWhileLoopsAreBlocked) {
  util::IgnoreBrokenPipe();
  constexpr int kClients = 120;
  TestListener backend;
  RunningBalancer lb(Endpoints({backend.Endpoint("b")}));
  ASSERT_TRUE(lb.Listening());
  const size_t loops = lb->Server().LoopCount();
  if (loops < 2) GTEST_SKIP() << "one loop: none to take over";

  struct Case {
    const char* name;
    std::vector<size_t> blocked;
  };
  std::vector<size_t> allButLast;
  for (size_t i = 0; i + 1 < loops; ++i) allButLast.push_back(i);
  const Case cases[] = {
      // The first loop is the one the system offers connections to first.
      {"the first loop", {0}},
      {"every loop but the last", allButLast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockedLoops blocked(*lb.operator->(), c.blocked);
    std::vector<Conn> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(Conn::Dial(lb.Port()));
      ASSERT_TRUE(clients.back().valid()) << "client " << i;
      char id[16];
      std::snprintf(id, sizeof id, "client %03d", i);
      ASSERT_TRUE(clients.back().SendAll(id));
    }
    std::vector<bool> seen(kClients, false);
    std::vector<Conn> accepted;
    for (int i = 0; i < kClients; ++i) {
      Conn conn = backend.Accept();
      if (!conn.valid()) {
        ADD_FAILURE() << i << " of " << kClients << " clients reached the endpoint while loops were blocked";
        break;
      }
      std::string id = conn.Read(10);
      ASSERT_TRUE(id.starts_with("client ")) << id;
      int n = std::stoi(id.substr(7));
      ASSERT_TRUE(n >= 0 && n < kClients && !seen[n]) << id;
      seen[n] = true;
      // The way back works too, on whichever loop the pair lives.
      ASSERT_TRUE(conn.SendAll("re:" + id));
      EXPECT_EQ(clients[n].Read(13), "re:" + id);
      accepted.push_back(std::move(conn));
    }
  }
}

// Connections that come one after another while every loop idles are dealt
// out over the loops, not all taken by the loop the system offers them to
// first: long flows among them would otherwise share one core.
TEST(AcceptShare, ConnectionsOneAfterAnotherAreDealtOutOverTheLoops) {
  util::IgnoreBrokenPipe();
  TestListener backend;
  RunningBalancer lb(Endpoints({backend.Endpoint("b")}));
  ASSERT_TRUE(lb.Listening());
  PortServer& server = lb->Server();
  const size_t loops = server.LoopCount();
  if (loops < 2) GTEST_SKIP() << "one loop: nothing to deal out";
  // Every loop watches the socket before the first client comes: each
  // begins when its start, posted to it, runs, and one that has not yet
  // begun leaves every connection to the others.
  for (size_t i = 0; i < loops; ++i) {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    server.PostToLoopForTesting(i, [ran] { ran->set_value(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "loop " << i;
  }

  std::vector<Conn> clients, accepted;
  for (size_t i = 0; i < 2 * loops; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    clients.push_back(Conn::Dial(lb.Port()));
    ASSERT_TRUE(clients.back().valid());
    accepted.push_back(backend.Accept());
    ASSERT_TRUE(accepted.back().valid());
    testing::ExpectPiped(clients.back(), accepted.back(), "flow " + std::to_string(i));
  }
  std::string counts;
  size_t most = 0, total = 0, holding = 0;
  for (size_t i = 0; i < loops; ++i) {
    size_t n = server.PairsOnLoopForTesting(i);
    counts += std::to_string(n) + " ";
    most = std::max(most, n);
    total += n;
    holding += n > 0;
  }
  EXPECT_EQ(total, 2 * loops) << counts;
  // Two each when dealt out evenly. A loop that is busy when a connection
  // comes is passed over, and one that finishes its work first may take a
  // connection offered to another, so on a loaded machine the deal is
  // rougher; taken all by one or two loops it is not.
  EXPECT_LE(most, std::max<size_t>(3, total / 3)) << "pairs per loop: " << counts;
  EXPECT_GE(holding, loops / 2) << "pairs per loop: " << counts;
}

// The endpoint's answer and end of stream may come with the news that the
// dial is done, and the client's end before it: both must still be passed
// on, though no later readiness will report them again.
TEST(AcceptShare, EndsThatComeBeforeThePairStartsArePassedOn) {
  util::IgnoreBrokenPipe();
  constexpr int kRounds = 100;
  TestListener backend;
  RunningBalancer lb(Endpoints({backend.Endpoint("b")}));
  ASSERT_TRUE(lb.Listening());

  std::atomic<bool> running{true};
  // Greets every connection and ends its side at once; then reads what the
  // client sent until the client's end.
  std::vector<std::string> heard;
  std::thread greeter([&] {
    while (running.load()) {
      Conn conn = backend.Accept(100ms);
      if (!conn.valid()) continue;
      ::send(conn.fd(), "hello", 5, MSG_NOSIGNAL);
      conn.ShutdownWrite();
      End how = End::kTimeout;
      std::string got = conn.ReadToEnd(&how);
      heard.push_back(got + "|" + testing::EndName(how));
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    Conn client = Conn::Dial(lb.Port());
    ASSERT_TRUE(client.valid());
    // Half the clients say their piece and end before the pair is set up.
    if (i % 2 == 1) {
      ASSERT_TRUE(client.SendAll("bye"));
      client.ShutdownWrite();
    }
    End how = End::kTimeout;
    EXPECT_EQ(client.ReadToEnd(&how, 5s), "hello");
    EXPECT_EQ(how, End::kEof) << testing::EndName(how);
    if (i % 2 == 0) client.ShutdownWrite();
  }
  running.store(false);
  greeter.join();
  ASSERT_EQ(heard.size(), static_cast<size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(heard[i], i % 2 == 1 ? "bye|eof" : "|eof") << "round " << i;
}

}  // namespace
}  // namespace portlark::balancer
