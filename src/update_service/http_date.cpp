/*
 * Splits a time into its UTC day and the time within that day, then prints both with fixed English
 * names, whatever the locale.
 */
#include "update_service/http_date.h"

#include <cstdio>

namespace portlark::balancer {

// From the calendar of <chrono> rather than gmtime, whose thread-safe form
// each system names its own way.
std::string HttpDate(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor() rounds down before 1970 too, where a cast would round toward zero: half a second
  // before the epoch gives 23:59:59 on 31 Dec 1969, and the time of day is never negative.
  const auto second = floor<seconds>(when);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss time{second - day};
  char text[64];
  // c_encoding() counts days from Sunday as 0; months count from 1.
  int n = std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
                        static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                        static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                        static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace portlark::balancer
