/*
 * Builds the header in a fixed buffer through Writer, which appends without checking for room.
 * EncodeProxyHeader first reduces both addresses to their plain form and drops them unless their
 * families match, so encodeV1 and encodeV2 may choose the family by looking at `from` alone.
 * Without a usable pair of addresses it writes the short unknown form of the version instead.
 */
#include "forwarding/proxy_header.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace portlark::balancer {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using boost::asio::ip::tcp;
using boost::asio::ip::v4_mapped;

// Holds a zero byte and no terminator, so it is written by sizeof; as a C string it would stop
// after four bytes.
constexpr char kV2Signature[12] = {'\r', '\n', '\r', '\n', '\0', '\r', '\n', 'Q', 'U', 'I', 'T', '\n'};
constexpr unsigned char kV2ProxyCommand = 0x21;  // version 2, PROXY
constexpr unsigned char kV2Unspecified = 0x00;
constexpr unsigned char kV2TcpOverIpv4 = 0x11;
constexpr unsigned char kV2TcpOverIpv6 = 0x21;

// Appends to a header; the callers stay within kMaxProxyHeader by the
// lengths of what they write.
class Writer {
 public:
  explicit Writer(ProxyHeader& h) : h_(h) {}
  void Bytes(const void* data, size_t n) {
    std::memcpy(h_.bytes.data() + h_.size, data, n);
    h_.size += n;
  }
  void Text(std::string_view t) { Bytes(t.data(), t.size()); }
  void Byte(unsigned char b) { Bytes(&b, 1); }
  void Be16(uint16_t v) {
    // High byte first, as the binary header wants it: port 443 goes out as 01 bb.
    Byte(static_cast<unsigned char>(v >> 8));
    Byte(static_cast<unsigned char>(v & 0xff));
  }
  void Decimal(unsigned v) {
    // Enough for a 32-bit value, at most 4294967295.
    char digits[10];
    size_t n = 0;
    // Runs at least once, so 0 gives "0". Digits come lowest first (443 is stored as 3, 4, 4) and
    // are written from the back.
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) Byte(static_cast<unsigned char>(digits[--n]));
  }

 private:
  ProxyHeader& h_;
};

// Written here rather than by the system, whose forms differ: the form of
// RFC 5952 (lower case, no leading zeros, the longest run of two or more
// zero groups, the first of equals, as "::"), without a scope.
void writeV6(Writer& w, const address_v6::bytes_type& b) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // Starting at length 1 with a strict comparison below leaves a lone zero group alone and keeps
  // the first of equal runs. With no run found, bestStart stays -1 and matches no index.
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      w.Text("::");
      // One less than the run, since the loop's own step adds the last.
      i += bestLen - 1;
      continue;
    }
    // The group after the run takes no colon, as "::" already ends in one. For
    // 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5, so group 7 follows directly:
    // 2001:db8::1.
    if (i > 0 && i != bestStart + bestLen) w.Byte(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (groups[i] >> shift) & 0xf;
      // Skips leading zeros but never the last digit: 0x0db8 gives "db8" and a zero group "0".
      if (nibble == 0 && !started && shift > 0) continue;
      started = true;
      w.Byte(static_cast<unsigned char>(kHex[nibble]));
    }
  }
}

void writeV4(Writer& w, const address_v4::bytes_type& b) {
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) w.Byte('.');
    w.Decimal(b[i]);
  }
}

// The address as its own family names it: an IPv4 address mapped into IPv6
// is the IPv4 address.
address plain(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(v4_mapped, a.to_v6());
  return a;
}

void encodeV1(Writer& w, const address& from, uint16_t fromPort, const address& to, uint16_t toPort) {
  w.Text(from.is_v4() ? "PROXY TCP4 " : "PROXY TCP6 ");
  for (const address* a : {&from, &to}) {
    if (a->is_v4()) {
      writeV4(w, a->to_v4().to_bytes());
    } else {
      writeV6(w, a->to_v6().to_bytes());
    }
    w.Byte(' ');
  }
  w.Decimal(fromPort);
  w.Byte(' ');
  w.Decimal(toPort);
  w.Text("\r\n");
}

void encodeV2(Writer& w, const address& from, uint16_t fromPort, const address& to, uint16_t toPort) {
  w.Bytes(kV2Signature, sizeof kV2Signature);
  w.Byte(kV2ProxyCommand);
  if (from.is_v4()) {
    w.Byte(kV2TcpOverIpv4);
    // Counts the bytes that follow: two addresses of 4 and two ports of 2, the ports being written
    // after the branch.
    w.Be16(12);
    w.Bytes(from.to_v4().to_bytes().data(), 4);
    w.Bytes(to.to_v4().to_bytes().data(), 4);
  } else {
    w.Byte(kV2TcpOverIpv6);
    // Two addresses of 16 bytes and two ports of 2.
    w.Be16(36);
    w.Bytes(from.to_v6().to_bytes().data(), 16);
    w.Bytes(to.to_v6().to_bytes().data(), 16);
  }
  w.Be16(fromPort);
  w.Be16(toPort);
}

}  // namespace

ProxyHeader EncodeProxyHeader(ProxyProtocol version, const std::optional<tcp::endpoint>& client,
                              const std::optional<tcp::endpoint>& listener) {
  ProxyHeader header;
  Writer w(header);
  std::optional<address> from, to;
  if (client && listener) {
    from = plain(client->address());
    to = plain(listener->address());
    // Clearing `from` is enough: the code below tests only it before reading either address.
    if (from->is_v4() != to->is_v4()) from.reset();
  }
  if (version == ProxyProtocol::kV2) {
    if (!from) {
      w.Bytes(kV2Signature, sizeof kV2Signature);
      w.Byte(kV2ProxyCommand);
      w.Byte(kV2Unspecified);
      // No address bytes follow, so the whole header is 16 bytes.
      w.Be16(0);
      return header;
    }
    encodeV2(w, *from, client->port(), *to, listener->port());
    return header;
  }
  if (!from) {
    w.Text("PROXY UNKNOWN\r\n");
    return header;
  }
  encodeV1(w, *from, client->port(), *to, listener->port());
  return header;
}

}  // namespace portlark::balancer
