// EncodeProxyHeader on any pair of addresses a client can connect from and
// to. Version 1's line must read back, with the system's own address
// parser, as the very addresses and ports it was made from (an IPv4 address
// mapped into IPv6 as the IPv4 one), in at most the 107 bytes a receiver
// reads; version 2 must lay the same out in its fixed binary form.
#include "forwarding/proxy_header.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace ip = boost::asio::ip;
using portlark::balancer::EncodeProxyHeader;
using portlark::balancer::ProxyProtocol;

[[noreturn]] void fail(const char* what, std::string_view header) {
  std::fprintf(stderr, "property broken: %s\nheader (%zu bytes): ", what, header.size());
  for (unsigned char c : header) std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// The input, laid out: a byte of flags, then each side's 16 address bytes
// and 2 port bytes; missing bytes are zeros.
struct Input {
  explicit Input(const uint8_t* data, size_t size) { std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes); }
  uint8_t bytes[1 + 2 * 18] = {};

  // Flag bit 0/1: the side is IPv6 (else IPv4); bit 2/3: an IPv6 side is
  // an IPv4 address mapped into IPv6.
  ip::tcp::endpoint Side(int i) const {
    const uint8_t* at = bytes + 1 + 18 * i;
    uint16_t port = static_cast<uint16_t>(at[16] << 8 | at[17]);
    if (!(bytes[0] & (1 << i))) {
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), at, 4);
      return {ip::address_v4(b), port};
    }
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), at, 16);
    if (bytes[0] & (4 << i)) {
      std::memset(b.data(), 0, 10);
      b[10] = b[11] = 0xff;
    }
    return {ip::address_v6(b), port};
  }
};

ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

void checkV1(std::string_view h, const ip::tcp::endpoint& from, const ip::tcp::endpoint& to, bool known) {
  if (h.size() > 107 || h.size() < 8 || h.substr(h.size() - 2) != "\r\n") fail("v1: not one line of 107 bytes at most", h);
  if (!known) {
    if (h != "PROXY UNKNOWN\r\n") fail("v1: two families are not UNKNOWN", h);
    return;
  }
  std::string line(h.substr(0, h.size() - 2));
  std::string fields[6];
  size_t n = 0;
  for (size_t at = 0; n < 6; ++n) {
    size_t space = line.find(' ', at);
    fields[n] = line.substr(at, space == std::string::npos ? std::string::npos : space - at);
    if (space == std::string::npos) {
      ++n;
      break;
    }
    at = space + 1;
  }
  if (n != 6 || fields[0] != "PROXY") fail("v1: not six fields", h);
  const ip::address a = plain(from.address()), b = plain(to.address());
  if (fields[1] != (a.is_v4() ? "TCP4" : "TCP6")) fail("v1: wrong family", h);
  boost::system::error_code ec;
  ip::address readFrom = ip::make_address(fields[2], ec);
  if (ec || readFrom != a) fail("v1: the client's address does not read back", h);
  ip::address readTo = ip::make_address(fields[3], ec);
  if (ec || readTo != b) fail("v1: the listener's address does not read back", h);
  if (fields[4] != std::to_string(from.port()) || fields[5] != std::to_string(to.port())) fail("v1: ports", h);
}

void checkV2(std::string_view h, const ip::tcp::endpoint& from, const ip::tcp::endpoint& to, bool known) {
  static const std::string_view kSignature("\r\n\r\n\0\r\nQUIT\n", 12);
  if (h.size() < 16 || h.substr(0, 12) != kSignature || h[12] != '\x21') fail("v2: no signature and command", h);
  size_t length = static_cast<unsigned char>(h[14]) << 8 | static_cast<unsigned char>(h[15]);
  if (h.size() != 16 + length) fail("v2: the length does not match", h);
  if (!known) {
    if (h[13] != '\0' || length != 0) fail("v2: two families are not UNSPEC", h);
    return;
  }
  const ip::address a = plain(from.address()), b = plain(to.address());
  std::string want;
  if (a.is_v4()) {
    want = "\x11";
    auto x = a.to_v4().to_bytes(), y = b.to_v4().to_bytes();
    want += std::string("\0\x0c", 2) + std::string(x.begin(), x.end()) + std::string(y.begin(), y.end());
  } else {
    want = "\x21";
    auto x = a.to_v6().to_bytes(), y = b.to_v6().to_bytes();
    want += std::string("\0\x24", 2) + std::string(x.begin(), x.end()) + std::string(y.begin(), y.end());
  }
  for (uint16_t port : {from.port(), to.port()}) {
    want += static_cast<char>(port >> 8);
    want += static_cast<char>(port & 0xff);
  }
  if (h.substr(13) != want) fail("v2: the address block differs", h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input in(data, size);
  const ip::tcp::endpoint from = in.Side(0), to = in.Side(1);
  const bool known = plain(from.address()).is_v4() == plain(to.address()).is_v4();
  auto v1 = EncodeProxyHeader(ProxyProtocol::kV1, from, to);
  checkV1(v1.View(), from, to, known);
  auto v2 = EncodeProxyHeader(ProxyProtocol::kV2, from, to);
  checkV2(v2.View(), from, to, known);
  return 0;
}
