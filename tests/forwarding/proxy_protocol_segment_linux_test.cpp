// The PROXY protocol header on the wire: where the client's first bytes are
// already there when the endpoint answers, the header and those bytes reach
// the endpoint in one segment, as a client's own request would.
#include "balancer/balancer.h"
#include "forwarding/proxy_header.h"
#include "forwarding/serve.h"

#include "support/loopback.h"
#include "support/tcp_segments.h"
#include "util/os.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace portlark::balancer {
namespace {

using testing::BlockedLoops;
using testing::Conn;
using testing::RunningBalancer;
using testing::TestListener;

TEST(ProxyProtocolSegments, TheHeaderRidesWithTheFirstBytesTheClientSent) {
  util::IgnoreBrokenPipe();
  struct Case {
    const char* name;
    ProxyProtocol version;
  };
  const Case cases[] = {{"off", ProxyProtocol::kOff}, {"v1", ProxyProtocol::kV1}, {"v2", ProxyProtocol::kV2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestListener endpoint;
    RunningBalancer lb(Endpoints({endpoint.Endpoint("e")}), "random", 0, c.version);
    ASSERT_TRUE(lb.Listening());
    std::vector<size_t> every;
    for (size_t i = 0; i < lb->Server().LoopCount(); ++i) every.push_back(i);
    Conn client;
    {
      // The client's request is queued before any loop takes the client.
      BlockedLoops blocked(*lb.operator->(), every);
      client = Conn::Dial(lb.Port());
      ASSERT_TRUE(client.valid());
      ASSERT_TRUE(client.SendAll("GET / HTTP/1.0\r\n\r\n"));
    }
    auto state = testing::StateOf(client.fd());
    ASSERT_TRUE(state.has_value());
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    std::string want = "GET / HTTP/1.0\r\n\r\n";
    if (c.version != ProxyProtocol::kOff) {
      want = std::string(EncodeProxyHeader(c.version, boost::asio::ip::tcp::endpoint(loopback, state->localPort),
                                           boost::asio::ip::tcp::endpoint(loopback, lb.Port()))
                             .View()) +
             want;
    }
    Conn conn = endpoint.Accept();
    ASSERT_TRUE(conn.valid());
    EXPECT_EQ(conn.Read(want.size()), want);
    auto segments = testing::DataSegmentsReceived(conn.fd());
    ASSERT_TRUE(segments.has_value());
    EXPECT_EQ(*segments, 1u) << "the header and the request came in separate segments";
  }
}

}  // namespace
}  // namespace portlark::balancer
