// A side that resets while the pair is stuck writing towards the other
// side, which never reads: only the reset socket can tell that the pair is
// over. The suite is instantiated in connection_pair_test.cpp.
#include "connection_pair_fixture.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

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

}  // namespace
}  // namespace portlark::balancer::pairtest
