// How an endpoint sees the balancer's connection to it. Where the client's
// first bytes are already in hand, the dial may save the handshake's last
// acknowledgement and let those bytes carry it; where they are not, the
// endpoint must still get its connection at once, since many protocols
// wait for the server to speak first. Either way the endpoint's first reply
// is acknowledged as the system would: promptly.
#include "balancer/balancer.h"

#include "support/loopback.h"
#include "util/os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace portlark::balancer {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::End;
using testing::RunningBalancer;
using testing::TestListener;

TEST(ConnectionPairDial, AnEndpointThatSpeaksFirstIsReachedAtOnce) {
  util::IgnoreBrokenPipe();
  TestListener backend;
  RunningBalancer lb(Endpoints({backend.Endpoint("b")}));
  ASSERT_TRUE(lb.Listening());
  // A held acknowledgement is sent by the system's timer after 200 ms; the
  // quickest of a few connections shows it whatever the machine's load.
  auto quickest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    Conn client = Conn::Dial(lb.Port());
    ASSERT_TRUE(client.valid());
    Conn conn = backend.Accept();
    ASSERT_TRUE(conn.valid());
    quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(conn.SendAll("220 ready\r\n"));
    EXPECT_EQ(client.Read(11), "220 ready\r\n");
    ASSERT_TRUE(client.SendAll("QUIT\r\n"));
    EXPECT_EQ(conn.Read(6), "QUIT\r\n");
  }
  EXPECT_LT(quickest, 150ms) << "the endpoint got its connection only when a held acknowledgement went out";
}

// A server that leaves Nagle's rule on and writes its reply in two pieces
// sends the second only once the first is acknowledged. Acknowledgements
// held for 40 ms or more (the system's delayed acknowledgement) would hold
// every such reply that long.
TEST(ConnectionPairDial, AReplyInTwoWritesIsNotHeldBack) {
  util::IgnoreBrokenPipe();
  TestListener backend;  // its sockets keep Nagle's rule
  RunningBalancer lb(Endpoints({backend.Endpoint("b")}));
  ASSERT_TRUE(lb.Listening());
  // A held acknowledgement costs at least 40 ms, close to what a loaded
  // machine may add, hence five tries.
  auto quickest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    Conn client = Conn::Dial(lb.Port());
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.SendAll("GET / HTTP/1.0\r\n\r\n"));
    Conn conn = backend.Accept();
    ASSERT_TRUE(conn.valid());
    EXPECT_EQ(conn.Read(18), "GET / HTTP/1.0\r\n\r\n");
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.SendAll("HTTP/1.0 200 OK\r\n\r\n"));
    ASSERT_TRUE(conn.SendAll("body"));
    EXPECT_EQ(client.Read(23), "HTTP/1.0 200 OK\r\n\r\nbody");
    quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(quickest, 30ms) << "the reply's first piece was acknowledged late, which held back its second";
}

// The client's first bytes (and its end) mostly come while the dial is under
// way, which is when they carry the held acknowledgement.
TEST(ConnectionPairDial, BytesTheClientSendsRightAwayArePassedOn) {
  util::IgnoreBrokenPipe();
  TestListener backend;
  RunningBalancer lb(Endpoints({backend.Endpoint("b")}));
  ASSERT_TRUE(lb.Listening());
  struct Case {
    const char* name;
    bool end;  // the client also ends its stream before the endpoint answers
  };
  const Case cases[] = {{"bytes", false}, {"bytes and the end", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn client = Conn::Dial(lb.Port());
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.SendAll("GET / HTTP/1.0\r\n\r\n"));
    if (c.end) client.ShutdownWrite();
    Conn conn = backend.Accept();
    ASSERT_TRUE(conn.valid());
    End how = End::kTimeout;
    if (c.end) {
      EXPECT_EQ(conn.ReadToEnd(&how), "GET / HTTP/1.0\r\n\r\n");
      EXPECT_EQ(how, End::kEof) << testing::EndName(how);
    } else {
      EXPECT_EQ(conn.Read(18), "GET / HTTP/1.0\r\n\r\n");
    }
    ASSERT_TRUE(conn.SendAll("HTTP/1.0 200 OK\r\n\r\n"));
    conn.ShutdownWrite();
    EXPECT_EQ(client.ReadToEnd(&how), "HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_EQ(how, End::kEof) << testing::EndName(how);
  }
}

}  // namespace
}  // namespace portlark::balancer
