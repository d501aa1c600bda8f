// The PROXY protocol header against fixed bytes: the protocol's own
// examples and worst cases, IPv6 address forms, and the unknown forms.
#include "forwarding/proxy_header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace portlark::balancer {
namespace {

using namespace std::string_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// Checks the header encoder and the version names against fixed tables, with no sockets involved.
// Each encoder row gives a version and two optional endpoints, built here from literal text, and
// the exact bytes wanted. Both sides go through the same escaping before they are compared, so a
// mismatch in the binary form shows up as text. The name table runs the parser, then turns an
// accepted value back into its name.
tcp::endpoint at(const char* address, unsigned short port) { return {make_address(address), port}; }

// Shows a header's bytes so a mismatch in the binary form can be read.
std::string printable(const std::string& bytes) {
  std::string out;
  // The bytes are taken as unsigned so that 0xc0 gives the digits 12 and 0, written as \xc0. As a
  // signed char it would be negative and index outside the digit table. A line end comes out as
  // \x0d\x0a.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// The s suffix keeps all 12 bytes. Built from a plain literal, the string would stop at the zero
// byte, after the first four.
const std::string kSignature = "\r\n\r\n\0\r\nQUIT\n"s;

TEST(ProxyHeader, EncodesEachVersionAndFamily) {
  struct Case {
    const char* name;
    ProxyProtocol version;
    // An empty optional stands for an address that is not known. One missing side is enough to get
    // the unknown form, and in version 1 so are two sides of different families.
    std::optional<tcp::endpoint> client;
    std::optional<tcp::endpoint> listener;
    // In version 2 the length field counts only what follows it: 4 + 4 + 2 + 2 = 12 for IPv4 and
    // 16 + 16 + 2 + 2 = 36 for IPv6. Ports go high byte first, so 56324 is dc 04.
    std::string want;
  };
  const Case cases[] = {
      // The protocol's own example of a version 1 line.
      {"v1 TCP4, the protocol's example", ProxyProtocol::kV1, at("192.168.0.1", 56324), at("192.168.0.11", 443),
       "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n"},
      // Its longest TCP4 and TCP6 lines.
      {"v1 TCP4, the longest", ProxyProtocol::kV1, at("255.255.255.255", 65535), at("255.255.255.255", 65535),
       "PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n"},
      {"v1 TCP6, the longest", ProxyProtocol::kV1, at("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535),
       at("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535),
       "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n"},
      {"v1 TCP4, short ports", ProxyProtocol::kV1, at("10.0.0.5", 1), at("0.0.0.0", 80),
       "PROXY TCP4 10.0.0.5 0.0.0.0 1 80\r\n"},
      // A dual-stack listener sees an IPv4 client as a mapped IPv6 address.
      {"v1 mapped IPv4 is TCP4", ProxyProtocol::kV1, at("::ffff:127.0.0.1", 40000), at("::ffff:127.0.0.1", 8080),
       "PROXY TCP4 127.0.0.1 127.0.0.1 40000 8080\r\n"},
      {"v1 TCP6 loopback", ProxyProtocol::kV1, at("::1", 50000), at("::1", 8080),
       "PROXY TCP6 ::1 ::1 50000 8080\r\n"},
      // RFC 5952: no leading zeros, lower case, the longest run of zeros.
      {"v1 TCP6 compressed forms", ProxyProtocol::kV1, at("2001:0DB8:0000:0000:0000:0000:0000:0001", 1),
       at("2001:db8:0:1:1:1:1:1", 2), "PROXY TCP6 2001:db8::1 2001:db8:0:1:1:1:1:1 1 2\r\n"},
      {"v1 TCP6 the longer of two runs", ProxyProtocol::kV1, at("2001:0:0:1:0:0:0:1", 3), at("fe80::", 4),
       "PROXY TCP6 2001:0:0:1::1 fe80:: 3 4\r\n"},
      {"v1 TCP6 the first of equal runs", ProxyProtocol::kV1, at("2001:db8:0:0:1:0:0:1", 5), at("::", 6),
       "PROXY TCP6 2001:db8::1:0:0:1 :: 5 6\r\n"},
      {"v1 unknown addresses", ProxyProtocol::kV1, std::nullopt, at("127.0.0.1", 80), "PROXY UNKNOWN\r\n"},
      {"v1 two families", ProxyProtocol::kV1, at("10.0.0.1", 1), at("2001:db8::1", 2), "PROXY UNKNOWN\r\n"},

      {"v2 IPv4", ProxyProtocol::kV2, at("192.168.0.1", 56324), at("192.168.0.11", 443),
       kSignature + "\x21\x11\x00\x0c" "\xc0\xa8\x00\x01" "\xc0\xa8\x00\x0b" "\xdc\x04" "\x01\xbb"s},
      {"v2 mapped IPv4 is IPv4", ProxyProtocol::kV2, at("::ffff:10.1.2.3", 258), at("::ffff:10.0.0.1", 9923),
       kSignature + "\x21\x11\x00\x0c" "\x0a\x01\x02\x03" "\x0a\x00\x00\x01" "\x01\x02" "\x26\xc3"s},
      {"v2 IPv6", ProxyProtocol::kV2, at("2001:db8::1", 1234), at("2001:db8::2", 80),
       kSignature + "\x21\x21\x00\x24"
                    "\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"
                    "\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02"
                    "\x04\xd2" "\x00\x50"s},
      {"v2 unknown addresses", ProxyProtocol::kV2, at("10.0.0.1", 1), std::nullopt,
       kSignature + "\x21\x00\x00\x00"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyHeader h = EncodeProxyHeader(c.version, c.client, c.listener);
    EXPECT_EQ(printable(std::string(h.View())), printable(c.want));
    // The longest row is the version 1 TCP6 line at 104 bytes, while version 2 with IPv6 takes 52,
    // so the text form is what presses on this bound.
    EXPECT_LE(h.size, kMaxProxyHeader);
  }
}

TEST(ProxyHeader, VersionNames) {
  struct Case {
    std::string text;
    // Matching is exact: capitals, a bare digit and a trailing space are all refused. So is "off",
    // although the enum has a value for it, because this text can only choose a version.
    std::optional<ProxyProtocol> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"v1", ProxyProtocol::kV1}, {"v2", ProxyProtocol::kV2}, {"", std::nullopt},  {"V1", std::nullopt},
      {"v3", std::nullopt},       {"1", std::nullopt},        {"off", std::nullopt}, {"v1 ", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes make the empty text and the trailing space visible in a failure.
    SCOPED_TRACE("\"" + c.text + "\"");
    auto got = ParseProxyProtocol(c.text);
    if (!c.want) {
      ASSERT_FALSE(got.ok());
      // The message must repeat the refused text unchanged, including its trailing space.
      EXPECT_EQ(got.error().Message(), "unknown PROXY protocol version \"" + c.text + "\" (want v1 or v2)");
      // A refused row has neither a parsed value nor a wanted one, so the checks below would read
      // empty results.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
    // The name the balancer container's command line is given reads back.
    EXPECT_EQ(ProxyProtocolName(*got), c.text);
  }
}

}  // namespace
}  // namespace portlark::balancer
