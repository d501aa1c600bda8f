/*
 * Runs ListenAllAddresses and BindAllAddresses against real sockets and checks the address taken,
 * the options set and the state left by a failure. Port 0 lets the system pick a free port, which
 * is then read back from the acceptor. Failures come back as a status whose message is compared
 * word for word.
 */
#include "util/listen_all.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <string>

namespace portlark::util {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A client on `address` reaches the listener, and the listener takes it.
bool reaches(asio::io_context& ioc, tcp::acceptor& acceptor, const char* address) {
  tcp::socket client(ioc);
  error_code ec;
  // One thread can do both ends: the kernel completes the connection into the listen queue, so
  // connect returns before accept is called.
  client.connect(tcp::endpoint(asio::ip::make_address(address), acceptor.local_endpoint().port()), ec);
  if (ec) return false;
  tcp::socket served(ioc);
  acceptor.accept(served, ec);
  // Matching the client's own port proves that the accepted connection is this one and not another
  // that was waiting.
  return !ec && served.remote_endpoint(ec).port() == client.local_endpoint().port();
}

TEST(ListenAllAddresses, TakesIpv4AndIpv6OnOneSocket) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  auto listening = ListenAllAddresses(acceptor, 0);
  ASSERT_TRUE(listening.ok()) << listening.error().Message();
  auto local = acceptor.local_endpoint();
  EXPECT_NE(local.port(), 0);
  EXPECT_TRUE(local.address().is_unspecified()) << local;
  EXPECT_TRUE(reaches(ioc, acceptor, "127.0.0.1"));
  // The IPv6 half runs only if the acceptor is an IPv6 socket; with v6only off, that socket takes
  // IPv4 clients too.
  if (local.protocol() == tcp::v6()) {
    asio::ip::v6_only v6only;
    acceptor.get_option(v6only);
    EXPECT_FALSE(v6only.value());
    EXPECT_TRUE(reaches(ioc, acceptor, "::1"));
  }
}

TEST(BindAllAddresses, SetsTheOptionsAskedFor) {
  struct Case {
    std::string name;
    ListenOptions options;
  };
  const Case cases[] = {
      {"none", {}},
      {"reuse address", {.reuseAddress = true}},
      {"no-delay", {.noDelay = true}},
      {"both", {.reuseAddress = true, .noDelay = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc);
    auto bound = BindAllAddresses(acceptor, 0, c.options);
    ASSERT_TRUE(bound.ok()) << bound.error().Message();
    tcp::acceptor::reuse_address reuse;
    tcp::no_delay noDelay;
    // Both options are read back in every case, so one that was not asked for must be off.
    acceptor.get_option(reuse);
    acceptor.get_option(noDelay);
    EXPECT_EQ(reuse.value(), c.options.reuseAddress);
    EXPECT_EQ(noDelay.value(), c.options.noDelay);
  }
}

// A port someone holds is the answer: the listener must not slip onto
// another family and leave the port half served.
TEST(BindAllAddresses, FailuresAreWordedAndLeaveTheSocketClosed) {
  asio::io_context ioc;
  // Holds the port on IPv4 only and stays open for the whole test, so the same number may still be
  // free on IPv6.
  tcp::acceptor holder(ioc, tcp::endpoint(tcp::v4(), 0));
  const int64_t held = holder.local_endpoint().port();
  struct Case {
    std::string name;
    int64_t port;
    std::string want;
  };
  // Cut to 16 bits, -1 would become 65535 and 65536 would become 0, both usable, so the range must
  // be judged on the full int64_t.
  const Case cases[] = {
      // The system's own words ("Address already in use" on Linux).
      {"port in use on IPv4", held,
       "listen tcp :" + std::to_string(held) + ": " +
           boost::system::error_code(asio::error::address_in_use).message()},
      {"negative port", -1, "listen tcp: address -1: invalid port"},
      {"port past 65535", 65536, "listen tcp: address 65536: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool alsoListen : {false, true}) {
      tcp::acceptor acceptor(ioc);
      auto status = alsoListen ? ListenAllAddresses(acceptor, c.port) : BindAllAddresses(acceptor, c.port);
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().Message(), c.want);
      EXPECT_FALSE(acceptor.is_open());
    }
  }
}

}  // namespace
}  // namespace portlark::util
