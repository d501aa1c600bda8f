// The program's own signed integer: as wide as a pointer, so 64 bits on
// x86-64 and 32 bits on 32-bit x86. Port numbers from the command line and
// from endpoint texts, the ports of update messages and the scheduler's
// random draw travel in it, so one program reads the same limits everywhere
// on a given platform.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

namespace portlark::util {

using Int = std::conditional_t<sizeof(void*) >= sizeof(std::int64_t), std::int64_t, std::int32_t>;

inline constexpr Int kIntMax = std::numeric_limits<Int>::max();
inline constexpr Int kIntMin = std::numeric_limits<Int>::min();
// 64 or 32.
inline constexpr int kIntBits = std::numeric_limits<Int>::digits + 1;

}  // namespace portlark::util
