#include "forwarding/pair_settings.h"

#include <atomic>

namespace portlark::balancer {

namespace {

// How long a half-closed pair may move no byte before it is closed: long
// enough for an endpoint that works a while on a request whose end it has
// seen, short enough that pairs whose peers went silent do not pile up.
constexpr std::chrono::steady_clock::duration kHalfClosedQuietLimit = std::chrono::minutes(10);
std::atomic<std::chrono::steady_clock::rep> halfClosedQuietLimitForTesting{0};  // 0: none set

}  // namespace

std::chrono::steady_clock::duration HalfClosedQuietLimit() {
  auto forTesting = halfClosedQuietLimitForTesting.load(std::memory_order_relaxed);
  return forTesting ? std::chrono::steady_clock::duration(forTesting) : kHalfClosedQuietLimit;
}

void SetHalfClosedQuietLimitForTesting(std::optional<std::chrono::steady_clock::duration> limit) {
  halfClosedQuietLimitForTesting.store(limit ? limit->count() : 0);
}

}  // namespace portlark::balancer
