// Decimal texts around the limits of util::Int on the build under test, and
// a table of values that fit one width and not the other, so that tests on
// 64-bit systems and on 32-bit x86 each check their own limits.
#pragma once

#include "util/int.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace portlark::testing {

// The limit's magnitude plus one, keeping the sign: the first value that
// does not fit.
inline std::string onePast(std::string limit) {
  size_t i = limit.size();
  while (i > 0 && limit[i - 1] == '9') limit[--i] = '0';
  if (i == 0 || limit[i - 1] == '-') {
    limit.insert(i, "1");
  } else {
    ++limit[i - 1];
  }
  return limit;
}

inline const std::string kIntMaxText = std::to_string(util::kIntMax);
inline const std::string kIntMinText = std::to_string(util::kIntMin);
inline const std::string kPastIntMaxText = onePast(kIntMaxText);
inline const std::string kPastIntMinText = onePast(kIntMinText);

// Whether `value` is a util::Int on this build.
inline bool fitsInt(int64_t value) { return value >= util::kIntMin && value <= util::kIntMax; }

// Integer texts at and just past the 32-bit and 64-bit limits.
struct WidthCase {
  std::string text;
  std::optional<int64_t> value;  // nullopt: beyond int64 as well

  bool fits() const { return value && fitsInt(*value); }
};

inline const std::vector<WidthCase> kWidthCases = {
    {"2147483647", INT32_MAX},
    {"-2147483648", INT32_MIN},
    {"2147483648", int64_t{INT32_MAX} + 1},
    {"-2147483649", int64_t{INT32_MIN} - 1},
    {"4294967296", int64_t{1} << 32},
    {"9223372036854775807", INT64_MAX},
    {"-9223372036854775808", INT64_MIN},
    {"9223372036854775808", std::nullopt},
    {"-9223372036854775809", std::nullopt},
};

}  // namespace portlark::testing
