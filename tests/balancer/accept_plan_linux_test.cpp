// The accept plan at work: where the port is spread over one socket per loop
// (SO_REUSEPORT, Linux), loops take over a stalled neighbour's connections.
// Elsewhere one socket hands connections out and no loop watches another.
#include "balancer/accept_plan.h"

#include "balancer/balancer.h"
#include "loopback.h"
#include "util/os.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

namespace portlark::balancer {
namespace {

using testing::Conn;
using testing::RunningBalancer;
using testing::TestListener;

// Connections that the system hashes to the socket of a loop that does not
// run are taken by its neighbours: every client is piped while one loop of
// the pool stays blocked.
TEST(AcceptPlan, ClientsQueuedAtABlockedLoopArePipedByItsNeighbours) {
  util::IgnoreBrokenPipe();
  constexpr int kClients = 120;
  TestListener backend;
  RunningBalancer lb(Endpoints({backend.Endpoint("b")}));
  ASSERT_TRUE(lb.Listening());
  if (lb->Pool().Size() < 2) GTEST_SKIP() << "one loop: no neighbour to take over";

  std::promise<void> blocking, release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(lb->Pool().Next(), [&blocking, released] {
    blocking.set_value();
    released.wait();
  });
  blocking.get_future().wait();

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
      ADD_FAILURE() << i << " of " << kClients << " clients reached the endpoint while one loop was blocked";
      break;
    }
    std::string id = conn.Read(10);
    ASSERT_TRUE(id.starts_with("client ")) << id;
    int n = std::stoi(id.substr(7));
    ASSERT_TRUE(n >= 0 && n < kClients && !seen[n]) << id;
    seen[n] = true;
    accepted.push_back(std::move(conn));
  }
  release.set_value();
}

}  // namespace
}  // namespace portlark::balancer
