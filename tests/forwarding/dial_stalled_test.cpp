// Dials that neither succeed nor fail, staged without a firewall so that
// the Windows builds meet them too: an endpoint whose listen queue is full
// takes no new connection, and the system drops the SYNs meant for it.
#include "balancer/balancer.h"
#include "forwarding/budget.h"
#include "support/loopback.h"
#include "util/os.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace portlark::balancer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Conn;
using testing::Eventually;
using testing::GatherNow;
using testing::LogCapture;
using testing::RunningBalancer;

// A loopback listener with a queue of none, filled by one connection it
// never accepts.
class StalledEndpoint {
 public:
  StalledEndpoint() {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen(0);
    filler_.connect(acceptor_.local_endpoint());
  }
  balancer::Endpoint Endpoint(const std::string& id) const { return {id, "127.0.0.1", acceptor_.local_endpoint().port()}; }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_{ioc_};
  asio::ip::tcp::socket filler_{ioc_};
};

TEST(DialStalledTest, AClientThatLeavesDuringTheDialFreesItsPlaceAtOnce) {
  util::IgnoreBrokenPipe();
  LogCapture log;
  StalledEndpoint stalled;
  RunningBalancer lb(Endpoints({stalled.Endpoint("stalled")}));
  ASSERT_TRUE(lb.Listening());
  struct Case {
    const char* name;
    bool reset;
  };
  const Case cases[] = {{"clients close", false}, {"clients reset", true}};
  uint64_t left = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr size_t kClients = 10;
    std::vector<Conn> clients;
    for (size_t i = 0; i < kClients; ++i) clients.push_back(Conn::Dial(lb.Port()));
    ASSERT_TRUE(Eventually([&] { return PairBudget::Get().Held() == kClients; }, 2s)) << PairBudget::Get().Held();
    // The dials are under way, not failed: the places stay held.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(PairBudget::Get().Held(), kClients) << "the dials to the stalled endpoint ended on their own";
    for (auto& client : clients) c.reset ? client.Reset() : client.Close();
    // Well before the connect's deadline of 5 s.
    EXPECT_TRUE(Eventually([&] { return PairBudget::Get().Held() == 0; }, 2s))
        << PairBudget::Get().Held() << " places still held";
    auto m = GatherNow(*lb.operator->());
    ASSERT_TRUE(m);
    left += kClients;
    EXPECT_EQ(m->totals.ended[static_cast<size_t>(EndReason::kClientLeft)], left);
    EXPECT_EQ(m->all.open, 0u);
    EXPECT_EQ(m->all.failed[static_cast<size_t>(DialFailReason::kTimedOut)], 0u);
  }
}

}  // namespace
}  // namespace portlark::balancer
