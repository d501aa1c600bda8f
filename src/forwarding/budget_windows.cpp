// Elsewhere no open-file limit is taken into account: Windows has none for
// sockets, which are bounded by memory.

#include "forwarding/budget.h"

namespace portlark::balancer {

std::optional<size_t> OpenFileLimit() { return std::nullopt; }
size_t OpenDescriptors() { return 0; }

}  // namespace portlark::balancer
