#include "forwarding/loop_share.h"

namespace portlark::balancer {

bool OverShare(size_t mine, size_t fewest, size_t total, size_t loops) {
  if (mine <= fewest || loops < 2) return false;
  // mine >= 1.5 * total / loops, in integers.
  return fewest == 0 || 2 * mine * loops >= 3 * total;
}

}  // namespace portlark::balancer
