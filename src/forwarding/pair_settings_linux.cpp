// Which copy the Linux event loop's new pairs take.
#include "forwarding/pair_settings.h"

#include <atomic>

namespace portlark::balancer {
namespace {

std::atomic<bool> bufferedCopyForTesting{false};

}  // namespace

bool SpliceForNewPairs() { return !bufferedCopyForTesting.load(std::memory_order_relaxed); }

void UseBufferedCopyForTesting(bool on) { bufferedCopyForTesting.store(on); }

}  // namespace portlark::balancer
