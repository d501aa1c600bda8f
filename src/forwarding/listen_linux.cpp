#include "forwarding/listen.h"

namespace portlark::balancer {

// A restarted balancer takes its port back from connections still in
// TIME_WAIT; another program's listener on the port still refuses the bind.
bool ReuseAddressIsSafe() { return true; }

}  // namespace portlark::balancer
