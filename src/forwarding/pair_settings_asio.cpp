// The Asio path's pairs copy through the buffer always: there is no other
// copy to turn off.
#include "forwarding/pair_settings.h"

namespace portlark::balancer {

void UseBufferedCopyForTesting(bool) {}

}  // namespace portlark::balancer
