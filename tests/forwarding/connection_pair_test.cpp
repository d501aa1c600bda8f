// A connection pair's data path on loopback, through splice(2) and through
// the buffered copy (Windows has only that one): half-close in each
// direction, messages of every size and bulk transfers. More in
// connection_pair_ending_test.cpp.
#include "balancer/balancer.h"
#include "forwarding/pair_settings.h"

#include "support/connection_pair_fixture.h"
#include "support/loopback.h"
#include "util/os.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace portlark::balancer::pairtest {
namespace {

TEST_P(ConnectionPairTest, HalfCloseLetsTheOtherDirectionFinish) {
  struct Case {
    const char* name;
    bool clientFirst;  // which side sends, then shuts down its sending half
  };
  const Case cases[] = {{"client half-closes", true}, {"endpoint half-closes", false}};
  // The reply is far larger than the socket buffers, so it is still on its
  // way when the request's end of stream arrives.
  const std::string request = pattern(100 * 1000, 1);
  const std::string reply = pattern(8 * 1000 * 1000, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Piped p = connect();
    Conn& first = c.clientFirst ? p.client : p.backend;
    Conn& second = c.clientFirst ? p.backend : p.client;

    ASSERT_TRUE(first.SendAll(request));
    first.ShutdownWrite();
    End how;
    EXPECT_EQ(second.ReadToEnd(&how), request);
    EXPECT_EQ(how, End::kEof) << testing::EndName(how);

    std::thread sender([&] {
      EXPECT_TRUE(second.SendAll(reply));
      second.Close();
    });
    std::string got = first.ReadToEnd(&how);
    sender.join();
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got == reply) << "the reply arrived altered";
    EXPECT_EQ(how, End::kEof) << testing::EndName(how);
  }
}

TEST_P(ConnectionPairTest, MessagesOfEverySizeArriveWholeAndInOrder) {
  // Around the copy buffer's 16 KiB a direction moves between plain reads
  // and the bulk path; after a short read it waits without reading again, so
  // a message that came meanwhile, or the end of stream right after a
  // message, must still wake it. A missed wake-up shows as a read that
  // stalls until its deadline.
  constexpr auto kStall = 5s;
  const size_t sizes[] = {1, 100, 1500, 16383, 16384, 16385, 32768, 600 * 1000, 7, 40000, 1};
  Piped p = connect();
  uint64_t seed = 100;
  auto exchange = [&](Conn& from, Conn& to, size_t size) {
    const std::string message = pattern(size, seed++);
    bool sent = false;
    std::thread sender([&] { sent = from.SendAll(message); });
    std::string got = to.Read(size, nullptr, kStall);
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == message) << "the message arrived altered";
  };
  for (size_t size : sizes) {
    SCOPED_TRACE("message of " + std::to_string(size) + " bytes");
    exchange(p.client, p.backend, size);
    exchange(p.backend, p.client, size);
  }
  // Many small round trips, as keep-alive requests make them.
  for (int i = 0; i < 2000 && !HasFailure(); ++i) {
    SCOPED_TRACE("round trip " + std::to_string(i));
    exchange(p.client, p.backend, 200);
    exchange(p.backend, p.client, 1200);
  }

  struct Case {
    const char* name;
    bool clientFirst;
  };
  const Case cases[] = {{"client", true}, {"endpoint", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " sends a last small message and ends its stream");
    Conn& from = c.clientFirst ? p.client : p.backend;
    Conn& to = c.clientFirst ? p.backend : p.client;
    ASSERT_TRUE(from.SendAll("last words"));
    from.ShutdownWrite();
    End how;
    EXPECT_EQ(to.ReadToEnd(&how, kStall), "last words");
    EXPECT_EQ(how, End::kEof) << testing::EndName(how);
  }
}

TEST_P(ConnectionPairTest, HundredMegabytesEachWayArriveIntact) {
  static constexpr size_t kTotal = 100 * 1000 * 1000;
  static constexpr size_t kChunk = 256 * 1024;
  Piped p = connect();

  auto send = [](Conn& to, uint64_t seed) {
    Stream stream(seed);
    std::string chunk(kChunk, '\0');
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      chunk.resize(std::min(kChunk, kTotal - sent));
      stream.Fill(chunk);
      if (!to.SendAll(chunk)) return false;
    }
    to.ShutdownWrite();
    return true;
  };
  // The first differing offset, or kTotal when all arrived as sent;
  // `received` counts what came before the end of stream.
  auto check = [](Conn& from, uint64_t seed, size_t& received) {
    Stream stream(seed);
    std::string expected;
    size_t firstBad = kTotal;
    received = 0;
    for (;;) {
      End how;
      std::string got = from.Read(kChunk, &how);
      expected.resize(got.size());
      stream.Fill(expected);
      if (got != expected && firstBad == kTotal) {
        size_t i = 0;
        while (got[i] == expected[i]) ++i;
        firstBad = received + i;
      }
      received += got.size();
      // Short of a full chunk: the stream ended, or stalled past the deadline.
      if (how != End::kTimeout || got.size() < kChunk) break;
    }
    return firstBad;
  };

  // Both ways at once: neither side reads only after it has written.
  auto start = std::chrono::steady_clock::now();
  bool upSent = false, downSent = false;
  size_t upReceived = 0, downReceived = 0, upBad = 0, downBad = 0;
  std::thread up([&] { upSent = send(p.client, 11); });
  std::thread down([&] { downSent = send(p.backend, 22); });
  std::thread upCheck([&] { upBad = check(p.backend, 11, upReceived); });
  downBad = check(p.client, 22, downReceived);
  up.join();
  down.join();
  upCheck.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_TRUE(upSent && downSent);
  EXPECT_EQ(upReceived, kTotal);
  EXPECT_EQ(downReceived, kTotal);
  EXPECT_EQ(upBad, kTotal) << "first wrong byte upstream";
  EXPECT_EQ(downBad, kTotal) << "first wrong byte downstream";
  std::cout << "[ measured ] 2 x 100 MB through one pair in " << seconds << " s ("
            << 2 * kTotal / seconds / 1e6 << " MB/s together)\n";
}

#if defined(__linux__)
INSTANTIATE_TEST_SUITE_P(CopyPaths, ConnectionPairTest, ::testing::Values(CopyPath::kSplice, CopyPath::kBuffered),
                         pathName);
#else
// splice(2) is Linux's; every pair copies through a buffer elsewhere.
INSTANTIATE_TEST_SUITE_P(CopyPaths, ConnectionPairTest, ::testing::Values(CopyPath::kBuffered), pathName);
#endif

}  // namespace
}  // namespace portlark::balancer::pairtest
