#include "forwarding/listen.h"

namespace portlark::balancer {

// There the option lets a listener take over a port that another program
// holds, instead of failing with "address in use".
bool ReuseAddressIsSafe() { return false; }

}  // namespace portlark::balancer
