/*
 * Chooses neighbour sockets in ring order, and judges a loop stalled when its count has not moved
 * since Noticed.
 */
#include "balancer/accept_plan.h"

#include <algorithm>

namespace portlark::balancer {

std::vector<size_t> NeighboursOf(size_t loop, size_t listeners) {
  std::vector<size_t> out;
  if (listeners < 2) return out;
  size_t n = std::min(kNeighbours, listeners - 1);
  for (size_t i = 1; i <= n; ++i) out.push_back((loop + i) % listeners);
  return out;
}

bool NeighbourWatch::TakeNow(uint64_t taken) {
  if (taken == takenWhenNoticed_) {
    pause_ = std::chrono::microseconds{0};
    return true;
  }
  // Successive pauses run 500, 1000, 2000, then 4000 microseconds, until a take resets them.
  pause_ = pause_.count() == 0 ? kNeighbourDelay : std::min(pause_ * 2, kLongestWatchPause);
  return false;
}

}  // namespace portlark::balancer
