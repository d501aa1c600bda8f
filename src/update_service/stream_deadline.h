// How an update session holds an operation on its stream to a deadline,
// which differs by system (stream_deadline_linux.cpp,
// stream_deadline_windows.cpp).
#pragma once

namespace portlark::balancer {

// Whether the operation must be cancelled when its deadline passes, beside
// the socket being closed. Closing ends an operation waiting on the socket
// on Linux and on Windows, but under Wine leaves a send waiting for good,
// and its session with it.
bool CancelAtDeadline();

}  // namespace portlark::balancer
