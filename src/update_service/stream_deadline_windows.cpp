#include "update_service/stream_deadline.h"

namespace portlark::balancer {

// The same build runs on Windows and under Wine, which cannot be told apart
// here.
bool CancelAtDeadline() { return true; }

}  // namespace portlark::balancer
