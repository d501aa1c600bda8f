/*
 * Finds free ports, makes random strings, and parses and quotes text. The four public integer
 * parsers share one scanner, parseInt, which tells bad syntax from overflow and leaves the nearer
 * limit behind on overflow. The strict parsers turn both into errors that quote the text, while
 * the clamping ones keep the limit.
 */
#include "util/util.h"

#include "util/listen_all.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

namespace portlark::util {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<Int> RandomPort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  // On all addresses, so the port is free on every one of them.
  if (auto listening = ListenAllAddresses(acceptor, 0); !listening.ok()) return listening.error();
  boost::system::error_code ec;
  // The system picked the port when 0 was bound, so it must be read back while the acceptor is
  // still open.
  auto local = acceptor.local_endpoint(ec);
  if (ec) return ListenFailure(0, ec);
  acceptor.close(ec);
  if (ec) return Error("close tcp :0: " + ec.message(), ec);
  return static_cast<Int>(local.port());
}

int64_t NowNanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::string RandomChars(Int n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // This also guards the cast below, where a negative count would become a huge size.
  if (n <= 0) return {};
  std::mt19937_64 gen(static_cast<uint64_t>(NowNanos()));
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (Int i = 0; i < n; ++i) {
    // The shift leaves one bit less than Int has: 64 bits shift by 1 and keep 63, 32 bits shift by
    // 33 and keep 31.
    uint64_t r = gen() >> (65 - kIntBits);  // a non-negative Int
    out.push_back(kAlphabet[r % 35]);
  }
  return out;
}

namespace {

enum class ParseFailure { kNone, kSyntax, kRange };

// On kSyntax `out` is left untouched; on kRange it holds the limit on the side of the sign.
ParseFailure parseInt(std::string_view text, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return ParseFailure::kSyntax;
  // Accumulate as a negative number: its range includes INT64_MIN.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return ParseFailure::kSyntax;
    int digit = c - '0';
    // Scanning goes on after an overflow, so that a stray character later in the text still makes
    // it a syntax error.
    if (overflow) continue;
    // Division truncates toward zero, which makes this test exact. With acc at
    // -922337203685477580, digit 8 gives the bound -922337203685477580 and passes, reaching
    // INT64_MIN; digit 9 gives -922337203685477579 and overflows.
    if (acc < (kMin + digit) / 10) {
      overflow = true;
      continue;
    }
    acc = acc * 10 - digit;
  }
  if (overflow) {
    out = negative ? kMin : std::numeric_limits<int64_t>::max();
    return ParseFailure::kRange;
  }
  if (!negative) {
    // 9223372036854775808 without a minus fits the negative accumulator but is one above
    // INT64_MAX, and negating it would overflow.
    if (acc == kMin) {
      out = std::numeric_limits<int64_t>::max();
      return ParseFailure::kRange;
    }
    acc = -acc;
  }
  out = acc;
  return ParseFailure::kNone;
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view text) {
  int64_t value = 0;
  switch (parseInt(text, value)) {
    case ParseFailure::kNone:
      return value;
    case ParseFailure::kSyntax:
      return Error("parsing " + Quote(text) + ": invalid syntax");
    case ParseFailure::kRange:
      break;
  }
  return Error("parsing " + Quote(text) + ": value out of range");
}

std::optional<int64_t> ParseInt64Clamped(std::string_view text) {
  int64_t value = 0;
  // An overflow is let through on purpose, since `value` then already holds the clamped limit.
  if (parseInt(text, value) == ParseFailure::kSyntax) return std::nullopt;
  return value;
}

Result<Int> ParseInt(std::string_view text) {
  auto value = ParseInt64(text);
  if (!value) return value.error();
  if (*value < kIntMin || *value > kIntMax) return Error("parsing " + Quote(text) + ": value out of range");
  return static_cast<Int>(*value);
}

std::optional<Int> ParseIntClamped(std::string_view text) {
  auto value = ParseInt64Clamped(text);
  if (!value) return std::nullopt;
  // Clamping happens in 64 bits, before the cast could cut off high bits.
  return static_cast<Int>(std::clamp<int64_t>(*value, kIntMin, kIntMax));
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up, as in UTF-8 text, pass through unchanged instead of comparing
  // as negative and being escaped. Byte 0x1b becomes \x1b.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace portlark::util
