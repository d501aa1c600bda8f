#include "util/name_lookup.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

namespace portlark::util {
namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// Addresses need no name server: the answer is there before any wait, even
// one whose deadline has passed already.
TEST(NameLookupTest, AddressesAreAnsweredAtOnce) {
  struct Case {
    std::string host, service, expected;
  };
  for (const auto& c : {Case{"127.0.0.1", "2375", "127.0.0.1:2375"}, Case{"10.1.2.3", "80", "10.1.2.3:80"},
                        Case{"::1", "2376", "[::1]:2376"}}) {
    SCOPED_TRACE(c.host);
    auto found = NameLookup::Start(c.host, c.service)->Wait(Clock::now());
    ASSERT_TRUE(found) << found.error().Message();
    ASSERT_EQ(found->size(), 1u);
    std::ostringstream text;
    text << found->front();
    EXPECT_EQ(text.str(), c.expected);
  }
}

TEST(NameLookupTest, NamesAreLookedUpByTheSystem) {
  auto found = NameLookup::Start("localhost", "9923")->Wait(Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_FALSE(found->empty());
  for (const auto& endpoint : *found) {
    EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint;
    EXPECT_EQ(endpoint.port(), 9923);
  }
}

// A cancel ends a wait from another thread, and wins over an answer that
// comes later or was there already: the caller has given up.
TEST(NameLookupTest, CancelEndsTheWait) {
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto lookup = NameLookup::Start(host, "80");
    std::thread canceller([&] { lookup->Cancel(); });
    auto found = lookup->Wait(Clock::now() + std::chrono::seconds(30));
    canceller.join();
    // The cancel may come before or after an answer that is already there;
    // a later wait is cancelled whatever came first.
    auto again = lookup->Wait(Clock::now() + std::chrono::seconds(30));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Code(), asio::error::operation_aborted);
    if (!found) {
      EXPECT_EQ(found.error().Code(), asio::error::operation_aborted);
    }
  }
}

}  // namespace
}  // namespace portlark::util
