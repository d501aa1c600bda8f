/*
 * Covers random names and ports, integer parsing and quoting. The strict parsers give a value or a
 * worded error, while the clamped ones give the nearest limit for a number out of range and
 * nothing for bad syntax. ParseInt64 is checked against fixed 64-bit limits, ParseInt against a
 * shared table that depends on the build's int width.
 */
#include "util/util.h"

#include "support/int_limits.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <set>

namespace portlark::util {
namespace {

TEST(RandomChars, LengthAndAlphabetNeverNine) {
  for (int64_t n : {1, 10, 64}) {
    SCOPED_TRACE(n);
    for (int round = 0; round < 200; ++round) {
      std::string s = RandomChars(n);
      ASSERT_EQ(s.size(), static_cast<size_t>(n));
      for (char c : s) {
        EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '8')) << "unexpected character " << c;
      }
    }
  }
  // Over many draws every one of the 35 reachable characters shows, "9" never.
  std::set<char> seen;
  // 400 names of 32 characters make 12800 draws, about 366 for each of the 35 characters (26
  // letters and the digits 0 to 8) if evenly spread, so a reachable one is hardly missed by
  // chance.
  for (int i = 0; i < 400; ++i) {
    for (char c : RandomChars(32)) seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 35u);
  EXPECT_EQ(seen.count('9'), 0u);
}

TEST(RandomChars, EmptyForZeroAndNegative) {
  EXPECT_EQ(RandomChars(0), "");
  EXPECT_EQ(RandomChars(-3), "");
}

TEST(RandomChars, DifferentClockReadingsGiveDifferentNames) {
  std::set<std::string> names;
  // The set drops duplicates, so its size counts distinct names; up to nine repeats in the 50
  // calls still pass.
  for (int i = 0; i < 50; ++i) names.insert(RandomChars(10));
  // Readings may coincide now and then, but not for most of 50 calls.
  EXPECT_GT(names.size(), 40u);
}

TEST(RandomPort, GivesAPortThatCanBeListenedOn) {
  auto port = RandomPort();
  ASSERT_TRUE(port.ok()) << port.error().Message();
  ASSERT_GE(*port, 1);
  ASSERT_LE(*port, 65535);

  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v4(), ec);
  ASSERT_FALSE(ec);
  // Binding without reuse_address fails if a socket still holds the port, so RandomPort must have
  // released whatever it used to find it. Another process could still take the port in between.
  acceptor.bind({boost::asio::ip::address_v4::any(), static_cast<uint16_t>(*port)}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(ParseInt64, AcceptsOnlySignAndDigitsWithinRange) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
    std::string error;
  };
  // The limits are tried on both sides: 9223372036854775807 is accepted and one more is out of
  // range. The value is compared only for accepted texts, the error only for refused ones.
  const Case cases[] = {
      {"0", true, 0, ""},
      {"8080", true, 8080, ""},
      {"+8080", true, 8080, ""},
      {"-5", true, -5, ""},
      {"007", true, 7, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0, R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", false, 0, R"(parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999", false, 0, R"(parsing "99999999999999999999": value out of range)"},
      {"", false, 0, R"(parsing "": invalid syntax)"},
      {"+", false, 0, R"(parsing "+": invalid syntax)"},
      {" 80", false, 0, R"(parsing " 80": invalid syntax)"},
      {"80 ", false, 0, R"(parsing "80 ": invalid syntax)"},
      {"80x", false, 0, R"(parsing "80x": invalid syntax)"},
      {"0x10", false, 0, R"(parsing "0x10": invalid syntax)"},
      {"--5", false, 0, R"(parsing "--5": invalid syntax)"},
      {"1e3", false, 0, R"(parsing "1e3": invalid syntax)"},
      {"--host", false, 0, R"(parsing "--host": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseInt64(c.text);
    // Stops the test on a mismatch, so that neither the value nor the error is read from a result
    // that lacks it.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(ParseInt64Clamped, ClampsRangeButNotSyntax) {
  // Twenty nines lie far beyond INT64_MAX, which has 19 digits, so the sign alone decides which
  // limit comes back.
  EXPECT_EQ(ParseInt64Clamped("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(ParseInt64Clamped("-99999999999999999999"), INT64_MIN);
  EXPECT_EQ(ParseInt64Clamped("42"), 42);
  EXPECT_EQ(ParseInt64Clamped("web"), std::nullopt);
  EXPECT_EQ(ParseInt64Clamped(""), std::nullopt);
}

// The same reading within the build's own width: a value beyond it is out of
// range (or clamps), exactly as one beyond int64 is.
TEST(ParseInt, FollowsTheIntWidth) {
  for (const auto& c : testing::kWidthCases) {
    SCOPED_TRACE(c.text);
    auto r = ParseInt(c.text);
    // The sign picks the limit expected from the clamped parser when the number does not fit:
    // kIntMin for a leading minus, kIntMax otherwise.
    const bool negative = c.text[0] == '-';
    if (c.fits()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, *c.value);
      EXPECT_EQ(ParseIntClamped(c.text), *c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), "parsing \"" + c.text + "\": value out of range");
      EXPECT_EQ(ParseIntClamped(c.text), negative ? kIntMin : kIntMax);
    }
  }
  // Bad syntax has no nearest limit, so here the clamped parser must give nothing.
  for (const std::string text : {"", "+", "80x", " 80", "1e3"}) {
    SCOPED_TRACE(text);
    auto r = ParseInt(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "parsing " + Quote(text) + ": invalid syntax");
    EXPECT_EQ(ParseIntClamped(text), std::nullopt);
  }
}

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(Quote("yes"), R"("yes")");
  // The raw string shows the output as it is: the five characters a"b\c become nine, with two
  // escaping backslashes and the outer quotes.
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  // Line feed and tab have short escapes; the control character 1 falls back to \x and two hex
  // digits.
  EXPECT_EQ(Quote("x\ny\t\x01"), R"("x\ny\t\x01")");
  EXPECT_EQ(Quote(""), R"("")");
}

}  // namespace
}  // namespace portlark::util
