// Small helpers that make something unique for one run, and decimal integer
// conversion shared by the command line and the endpoint parser.
#pragma once

#include "util/int.h"
#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portlark::util {

// A TCP port that nothing listened on at the moment of the call, as handed
// out by the system for a listener on all interfaces. Nothing keeps it
// reserved afterwards. On failure: the listen or close error.
Result<Int> RandomPort();

// `n` characters drawn from "abcdefghijklmnopqrstuvwxyz0123456789" with a
// generator of its own, seeded from the clock in nanoseconds. The index is
// taken modulo 35, so "9" never occurs. Empty for n <= 0. Thread-safe.
std::string RandomChars(Int n);

// Nanoseconds since the Unix epoch.
int64_t NowNanos();

// An optional sign and one or more decimal digits over the whole text,
// within int64. The error names the text and the reason:
//   parsing "abc": invalid syntax
//   parsing "99999999999999999999": value out of range
Result<int64_t> ParseInt64(std::string_view text);

// As ParseInt64, but a value out of range gives the nearer int64 limit;
// nullopt for invalid syntax.
std::optional<int64_t> ParseInt64Clamped(std::string_view text);

// As ParseInt64, within the range of Int: on 32-bit x86
//   parsing "2147483648": value out of range
Result<Int> ParseInt(std::string_view text);

// As ParseInt64Clamped, clamping at the limits of Int.
std::optional<Int> ParseIntClamped(std::string_view text);

// Double-quoted, with quotes, backslashes and control characters escaped.
std::string Quote(std::string_view text);

}  // namespace portlark::util
