// Elsewhere no open-file limit is taken into account: Windows has none for
// sockets, which are bounded by memory; and no pair there splices.

#include "forwarding/budget.h"

namespace portlark::balancer {

std::optional<size_t> OpenFileLimit() { return std::nullopt; }
size_t OpenDescriptors() { return 0; }
void ReserveForPipes(size_t) {}

}  // namespace portlark::balancer
