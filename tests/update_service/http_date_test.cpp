// The Date line's text, against dates whose names are known.
#include "update_service/http_date.h"

#include <gtest/gtest.h>

#include <chrono>

namespace portlark::balancer {
namespace {

// Fractions of a second are cut off, not rounded: 1709251199.999 stays at 23:59:59 on 29 February,
// where rounding up would give 1 March. The day always takes two digits, as in "02 Jan". The year
// 2000 has a leap day because it divides by 400, though most century years have none.
TEST(HttpDateTest, NamesTheSecondInUtc) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    system_clock::time_point when;
    const char* date;
  };
  const Case cases[] = {
      {"the epoch", system_clock::time_point{}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"a weekday, a one-digit day", system_clock::time_point{seconds{1136214245}}, "Mon, 02 Jan 2006 15:04:05 GMT"},
      {"a leap day, the last second", system_clock::time_point{seconds{1709251199} + milliseconds{999}},
       "Thu, 29 Feb 2024 23:59:59 GMT"},
      {"a leap day of a century", system_clock::time_point{seconds{951782400}}, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {"the last second of a year", system_clock::time_point{seconds{1798761599}}, "Thu, 31 Dec 2026 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HttpDate(c.when), c.date);
  }
}

}  // namespace
}  // namespace portlark::balancer
