// How connection pairs end, when a side closes, resets or goes quiet, and
// that they leave no descriptor behind. The suite is instantiated in
// connection_pair_test.cpp; a reset while the pair is stuck is in
// connection_pair_reset_test.cpp.
#include "balancer/balancer.h"
#include "forwarding/pair_settings.h"
#include "forwarding/pipe_pool.h"  // kPipePoolMaxFree, on Linux

#include "support/connection_pair_fixture.h"
#include "support/loopback.h"
#include "support/portable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace portlark::balancer::pairtest {
namespace {

TEST_P(ConnectionPairTest, EndingOneSideEndsThePair) {
  struct Case {
    const char* name;
    bool clientEnds;
    bool reset;  // a reset instead of an orderly close
  };
  const Case cases[] = {
      {"client closes", true, false},
      {"endpoint closes", false, false},
      {"client resets", true, true},
      {"endpoint resets", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int socketsBefore = testing::SocketCount();
    Piped p = connect();
    expectExchange(p);
    Conn& ender = c.clientEnds ? p.client : p.backend;
    Conn& other = c.clientEnds ? p.backend : p.client;
    c.reset ? ender.Reset() : ender.Close();

    // The other side learns it at once. After a plain close it may still
    // talk into the pair, which must then fall apart rather than linger:
    // its sends start to fail once the balancer has closed its side.
    End how = other.WaitEnd();
    if (c.reset) {
      EXPECT_NE(how, End::kTimeout);
    } else {
      EXPECT_EQ(how, End::kEof) << testing::EndName(how);
      EXPECT_TRUE(Eventually([&] { return !other.SendAll("anyone?", 100ms); })) << "the pair outlived the closed side";
    }
    // Of the pair's four sockets only `other` itself is left.
    EXPECT_TRUE(Eventually([&] { return testing::SocketCount() == socketsBefore + 1; }))
        << testing::SocketCount() << " sockets, " << socketsBefore << " before";
    other.Close();
    EXPECT_TRUE(log_.Lines().empty()) << "the end of a pair is not logged:\n" << log_.Dump();
  }
}

TEST_P(ConnectionPairTest, HalfClosedPairEndsOnlyOnceItIsQuiet) {
  // Closed after 1 s without a byte (checked every 250 ms).
  constexpr auto kQuietLimit = 1s;
  struct Restore {
    ~Restore() { SetHalfClosedQuietLimitForTesting(std::nullopt); }
  } restore;
  SetHalfClosedQuietLimitForTesting(kQuietLimit);

  struct Case {
    const char* name;
    bool halfClose;      // one side ends its stream first
    bool clientFirst;    // which one
    int trickle;         // bytes the other side then sends, one every 100 ms
    bool cut;            // the pair is to be closed for being quiet
  };
  const Case cases[] = {
      {"client ends its request, endpoint goes silent", true, true, 0, true},
      {"endpoint ends its stream, client goes silent", true, false, 0, true},
      {"client ends its request, endpoint answers slowly", true, true, 20, false},
      {"endpoint ends its stream, client talks slowly", true, false, 20, false},
      {"neither ends: a quiet pair is left alone", false, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int socketsBefore = testing::SocketCount();
    Piped p = connect();
    expectExchange(p);
    Conn& first = c.clientFirst ? p.client : p.backend;
    Conn& second = c.clientFirst ? p.backend : p.client;
    if (c.halfClose) {
      first.ShutdownWrite();
      EXPECT_EQ(second.WaitEnd(), End::kEof);
    }
    for (int i = 0; i < c.trickle; ++i) {
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(second.SendAll("."));
    }
    if (c.cut) {
      // Both sides learn that the pair is over, and its sockets go.
      EXPECT_EQ(first.WaitEnd(), End::kEof);
      EXPECT_NE(second.WaitEnd(), End::kTimeout);
      EXPECT_TRUE(Eventually([&] { return testing::SocketCount() == socketsBefore + 2; }))
          << testing::SocketCount() << " sockets, " << socketsBefore << " before";
      continue;
    }
    if (c.halfClose) {
      // Everything came through, and only the sender's end closes the pair.
      EXPECT_EQ(first.Read(c.trickle), std::string(c.trickle, '.'));
      second.Close();
      End how;
      EXPECT_EQ(first.ReadToEnd(&how), "");
      EXPECT_EQ(how, End::kEof) << testing::EndName(how);
    } else {
      std::this_thread::sleep_for(3 * kQuietLimit);
      expectExchange(p);
    }
  }
}

TEST_P(ConnectionPairTest, ManyHalfClosedPairsEachEndTheirOwnWay) {
  // Half-closed pairs that finish and pairs that go quiet, side by side and
  // interleaved: each ends as its own peers make it, whichever of its
  // neighbours ends first.
  struct Restore {
    ~Restore() { SetHalfClosedQuietLimitForTesting(std::nullopt); }
  } restore;
  SetHalfClosedQuietLimitForTesting(1s);
  constexpr int kPairs = 60;
  const int socketsBefore = testing::SocketCount();
  std::vector<Piped> pairs;
  for (int i = 0; i < kPairs; ++i) {
    pairs.push_back(connect());
    ASSERT_TRUE(pairs.back().client.SendAll("request"));
    pairs.back().client.ShutdownWrite();
    End how;
    ASSERT_EQ(pairs.back().backend.ReadToEnd(&how), "request");
  }
  // Every third endpoint goes quiet; the others answer and close, in an
  // order unlike the one the pairs half-closed in.
  for (int i = kPairs - 1; i >= 0; --i) {
    if (i % 3 == 0) continue;
    ASSERT_TRUE(pairs[i].backend.SendAll("answer " + std::to_string(i)));
    pairs[i].backend.Close();
  }
  for (int i = 0; i < kPairs; ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    End how;
    std::string got = pairs[i].client.ReadToEnd(&how);
    EXPECT_EQ(how, End::kEof) << testing::EndName(how);
    EXPECT_EQ(got, i % 3 == 0 ? "" : "answer " + std::to_string(i));
    pairs[i].client.Close();
    if (i % 3 == 0) {
      EXPECT_EQ(pairs[i].backend.WaitEnd(), End::kEof);
    }
  }
  pairs.clear();
  EXPECT_TRUE(Eventually([&] { return testing::SocketCount() == socketsBefore; }))
      << testing::SocketCount() << " sockets, " << socketsBefore << " before";
}

TEST_P(ConnectionPairTest, ThousandPairsAtOnceLeaveNoDescriptorsBehind) {
  // Under Wine a quarter: its server (Wine 8) crashed with the four thousand
  // sockets of a thousand pairs open at once, ending every test that ran.
  const int kPairs = testing::RunningUnderWine() ? 250 : 1000;
  const int socketsBefore = testing::SocketCount();
#if defined(__linux__)
  // Each loop thread may keep this many pipes for later use, no more.
  const int othersAllowance = static_cast<int>(2 * kPipePoolMaxFree * (*lb_)->Pool().Size());
  auto beyondSockets = [] { return testing::OpenPipeCount(); };
#else
  // No pipes here, and everything that is not a socket comes back to what it
  // was. A few objects are made once and kept, whatever the number of pairs:
  // Wine's event for a thread's socket calls that may wait (a loop's first
  // dial binds), the synchronisation behind the balancer's lock on its first
  // use. Pairs through every loop make them before the count is taken.
  const int othersAllowance = 0;
  auto beyondSockets = [] { return testing::OpenHandleCount() - testing::SocketCount(); };
  {
    std::vector<Piped> warmUp;
    for (size_t i = 0; i < 2 * (*lb_)->Pool().Size(); ++i) {
      warmUp.push_back(connect());
      expectExchange(warmUp.back());
    }
    warmUp.clear();
    ASSERT_TRUE(Eventually([&] { return testing::SocketCount() == socketsBefore; }))
        << testing::SocketCount() << " sockets, " << socketsBefore << " before";
  }
#endif
  const int othersBefore = beyondSockets();

  std::vector<Conn> backends;
  std::thread acceptor([&] {
    for (int i = 0; i < kPairs; ++i) {
      Conn c = backend_.Accept();
      if (!c.valid()) return;
      backends.push_back(std::move(c));
    }
  });
  std::vector<Conn> clients;
  for (int i = 0; i < kPairs; ++i) {
    clients.push_back(Conn::Dial(lb_->Port()));
    ASSERT_TRUE(clients.back().valid()) << "client " << i;
  }
  acceptor.join();
  ASSERT_EQ(backends.size(), static_cast<size_t>(kPairs));

  // Every client names itself; whichever endpoint side hears a name
  // answers it, so each client must hear its own name back.
  for (int i = 0; i < kPairs; ++i) ASSERT_TRUE(clients[i].SendAll(std::to_string(100000 + i)));
  for (auto& b : backends) {
    std::string name = b.Read(6);
    ASSERT_EQ(name.size(), 6u);
    ASSERT_TRUE(b.SendAll(name));
  }
  int wrong = 0;
  for (int i = 0; i < kPairs; ++i) wrong += clients[i].Read(6) != std::to_string(100000 + i);
  EXPECT_EQ(wrong, 0);

  // Idle pairs hold their sockets and nothing more.
  EXPECT_EQ(testing::SocketCount(), socketsBefore + 4 * kPairs);
  EXPECT_LE(beyondSockets(), othersBefore + othersAllowance);

  clients.clear();
  for (auto& b : backends) EXPECT_EQ(b.WaitEnd(), End::kEof);
  backends.clear();
  EXPECT_TRUE(Eventually([&] { return testing::SocketCount() <= socketsBefore; }))
      << testing::SocketCount() << " sockets, " << socketsBefore << " before";
  EXPECT_LE(beyondSockets(), othersBefore + othersAllowance);
}

}  // namespace
}  // namespace portlark::balancer::pairtest
