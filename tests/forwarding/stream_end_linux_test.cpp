// What a client sends just before its end of stream, when the end and the
// bytes reach the balancer together: the bytes, and the end after them,
// reach the endpoint, an urgent mark among them included (a read stops
// short at the mark, so a short read is not the last one there), and the
// end rides on the last of those bytes.
#include "balancer/balancer.h"
#include "forwarding/serve.h"

#include "support/loopback.h"
#include "support/tcp_segments.h"
#include "util/os.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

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

// Blocked together, the loops see the bytes and the end in one readiness
// report.
std::vector<size_t> everyLoop(RunningBalancer& lb) {
  std::vector<size_t> every;
  for (size_t i = 0; i < lb->Server().LoopCount(); ++i) every.push_back(i);
  return every;
}

TEST(StreamEnd, BytesThatComeWithTheEndArePassedOnBeforeIt) {
  util::IgnoreBrokenPipe();
  TestListener backend;
  RunningBalancer lb(Endpoints({backend.Endpoint("b")}));
  ASSERT_TRUE(lb.Listening());
  const std::vector<size_t> every = everyLoop(lb);

  struct Case {
    const char* name;
    bool urgent;  // one byte sent urgent between the two pieces
    std::string expected;
  };
  // Without SO_OOBINLINE an urgent byte is taken out of the stream.
  const Case cases[] = {
      {"plain bytes", false, "abcdefgh"},
      {"an urgent mark among them", true, "abcdefgh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn client = Conn::Dial(lb.Port());
    ASSERT_TRUE(client.valid());
    Conn conn = backend.Accept();
    ASSERT_TRUE(conn.valid());
    testing::ExpectPiped(client, conn, "hello");
    {
      // The loops see the bytes and the end in one readiness report.
      BlockedLoops blocked(*lb.operator->(), every);
      ASSERT_TRUE(client.SendAll("abc"));
      if (c.urgent) {
        ASSERT_EQ(::send(client.fd(), "U", 1, MSG_OOB | MSG_NOSIGNAL), 1);
      }
      ASSERT_TRUE(client.SendAll("defgh"));
      client.ShutdownWrite();
      std::this_thread::sleep_for(50ms);  // loopback delivers within the sends; this is margin
    }
    End how = End::kTimeout;
    EXPECT_EQ(conn.ReadToEnd(&how), c.expected);
    EXPECT_EQ(how, End::kEof) << testing::EndName(how);
    // The way back still works, and then ends the pair.
    ASSERT_TRUE(conn.SendAll("bye"));
    conn.ShutdownWrite();
    EXPECT_EQ(client.ReadToEnd(&how), "bye");
    EXPECT_EQ(how, End::kEof) << testing::EndName(how);
  }
}

// The endpoint's end of stream when it comes with the last bytes, as a
// server's reply followed by its close does: the balancer passes both on in
// one segment, not the bytes and then a segment with the end alone.
TEST(StreamEnd, TheEndRidesOnTheLastBytes) {
  util::IgnoreBrokenPipe();
  TestListener backend;
  RunningBalancer lb(Endpoints({backend.Endpoint("b")}));
  ASSERT_TRUE(lb.Listening());
  const std::vector<size_t> every = everyLoop(lb);

  struct Case {
    const char* name;
    bool fromClient;  // which side sends the bytes and ends
  };
  const Case cases[] = {{"the endpoint ends", false}, {"the client ends", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn client = Conn::Dial(lb.Port());
    ASSERT_TRUE(client.valid());
    Conn conn = backend.Accept();
    ASSERT_TRUE(conn.valid());
    Conn& sender = c.fromClient ? client : conn;
    Conn& receiver = c.fromClient ? conn : client;
    // One way only, so that the receiver's side of the pair has nothing to
    // acknowledge and every segment it sends from here on is counted.
    ASSERT_TRUE(sender.SendAll("hello"));
    EXPECT_EQ(receiver.Read(5), "hello");
    std::optional<uint32_t> before = testing::SegmentsReceived(receiver.fd());
    ASSERT_TRUE(before.has_value());
    {
      BlockedLoops blocked(*lb.operator->(), every);
      ASSERT_TRUE(sender.SendAll("a reply of a few bytes"));
      sender.ShutdownWrite();
      std::this_thread::sleep_for(50ms);  // loopback delivers within the sends; this is margin
    }
    End how = End::kTimeout;
    EXPECT_EQ(receiver.ReadToEnd(&how), "a reply of a few bytes");
    EXPECT_EQ(how, End::kEof) << testing::EndName(how);
    std::optional<uint32_t> after = testing::SegmentsReceived(receiver.fd());
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after - *before, 1u) << "the bytes and the end came in separate segments";
  }
}

}  // namespace
}  // namespace portlark::balancer
