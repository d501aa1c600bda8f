#include "update_service/stream_deadline.h"

namespace portlark::balancer {

// The stream's own deadline closes the socket, which ends what waits on it.
bool CancelAtDeadline() { return false; }

}  // namespace portlark::balancer
