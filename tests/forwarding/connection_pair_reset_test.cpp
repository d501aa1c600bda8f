// Resets: one while the pair is stuck writing towards the other side,
// which never reads, where only the reset socket can tell that the pair is
// over; and a reset passed on to the other side after the bytes before it.
// The suite is instantiated in connection_pair_test.cpp.
#include "support/connection_pair_fixture.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

namespace portlark::balancer::pairtest {
namespace {

TEST_P(ConnectionPairTest, ResetSeenWhileTheOtherSideIsStuck) {
  // One side talks until the pair can take no more, since the other side
  // never reads, then resets. The pair waits to write towards the silent
  // side and to read from it: only the reset socket can tell that it is
  // over, and the pair must hear it there.
  struct Case {
    const char* name;
    bool clientResets;
  };
  const Case cases[] = {{"client resets", true}, {"endpoint resets", false}};
  const std::string chunk(64 * 1024, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int socketsBefore = testing::SocketCount();
    Piped p = connect();
    expectExchange(p);
    Conn& talker = c.clientResets ? p.client : p.backend;
    Conn& silent = c.clientResets ? p.backend : p.client;
    size_t sent = 0;
    while (sent < 256u * 1024 * 1024 && talker.SendAll(chunk, 300ms)) sent += chunk.size();
    ASSERT_LT(sent, 256u * 1024 * 1024) << "the silent side's buffers never filled";
    talker.Reset();

    // Of the pair's four sockets only the silent side's is left.
    EXPECT_TRUE(Eventually([&] { return testing::SocketCount() == socketsBefore + 1; }))
        << testing::SocketCount() << " sockets, " << socketsBefore << " before, after " << sent
        << " bytes";
    EXPECT_NE(silent.WaitEnd(), End::kTimeout);
  }
}

TEST_P(ConnectionPairTest, ResetIsPassedOnAfterWhatCameBeforeIt) {
  // One side sends a reply and then resets. The other side must get every
  // byte that came before the reset and then a reset of its own: a clean
  // end would make a cut reply look complete. Where the receiver is not
  // reading when the reset comes, what the pair holds is still delivered
  // once it reads, and the reset follows it.
  struct Case {
    const char* name;
    bool clientResets;
    size_t bytes;
    bool receiverWaits;  // reads only once the reset has come
  };
  const Case cases[] = {
      {"endpoint sends 200,000 bytes, then resets", false, 200'000, false},
      {"client sends 200,000 bytes, then resets", true, 200'000, false},
      {"endpoint resets while the client is not reading", false, 64u * 1024 * 1024, true},
      {"client resets while the endpoint is not reading", true, 64u * 1024 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int socketsBefore = testing::SocketCount();
    Piped p = connect();
    expectExchange(p);
    Conn& resetter = c.clientResets ? p.client : p.backend;
    Conn& receiver = c.clientResets ? p.backend : p.client;
    const std::string data = pattern(c.bytes, 7);
    std::string got;
    End how = End::kTimeout;
    if (c.receiverWaits) {
      // Sends until the buffers on the way are full, then resets.
      size_t sent = 0;
      while (sent < data.size()) {
        long n = testing::SendSomeWithin(resetter.fd(), std::string_view(data).substr(sent, 64 * 1024), 300ms);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ASSERT_LT(sent, data.size()) << "the receiver's buffers never filled";
      resetter.Reset();
      std::this_thread::sleep_for(200ms);  // the reset reaches the pair before the receiver reads
      got = receiver.ReadToEnd(&how);
      EXPECT_GT(got.size(), 0u);
      EXPECT_EQ(got, data.substr(0, got.size())) << "the bytes came out changed";
    } else {
      std::thread sender([&] {
        EXPECT_TRUE(resetter.SendAll(data));
        // The bytes leave before the reset: nothing unread is left behind
        // on the resetting side, where a reset would discard it.
        std::this_thread::sleep_for(100ms);
        resetter.Reset();
      });
      got = receiver.ReadToEnd(&how);
      sender.join();
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data) << "the bytes came out changed";
    }
    EXPECT_TRUE(receiver.EndedByReset(how)) << testing::EndName(how) << " after " << got.size() << " bytes";
    receiver.Close();
    EXPECT_TRUE(Eventually([&] { return testing::SocketCount() == socketsBefore; }))
        << testing::SocketCount() << " sockets, " << socketsBefore << " before";
  }
}

}  // namespace
}  // namespace portlark::balancer::pairtest
