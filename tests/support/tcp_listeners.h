// Whether something listens on a TCP port, seen from outside the program
// that listens, without connecting (a probe connection would count as a
// client). tcp_listeners_linux.cpp and tcp_listeners_windows.cpp.
#pragma once

#include <cstdint>

namespace portlark::testing {

// True when a socket listens on TCP `port` (IPv4 or IPv6, any address):
// Linux: in this process's network namespace; Windows: on this machine.
bool ListensOn(int64_t port);

}  // namespace portlark::testing
