// What a process holds open, for tests that check that nothing is left
// behind: its descriptors or handles, its sockets, its resident memory.
// handles_linux.cpp and handles_windows.cpp.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace portlark::testing {

#if defined(_WIN32)
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// Everything this process holds open: Linux counts the descriptors in
// /proc/self/fd (the one that lists them left out), Windows the process's
// handles, which include threads, events and the like. -1 when they cannot
// be counted.
int OpenHandleCount();
// The same for the process `pid` of the same user; -1 when it cannot be
// counted (it is gone, or may not be looked at; Windows: GetProcessHandleCount,
// which Wine does not implement).
int OpenHandleCount(pid_t pid);

// The sockets this process holds open, of any family and state.
std::vector<NativeSocket> OpenSockets();

#if defined(__linux__)
// The pipes this process holds open, each end counted.
int OpenPipeCount();
#endif

// The resident memory of this process, in KiB (Windows: its working set);
// -1 when it cannot be read.
long ResidentKiB();

}  // namespace portlark::testing
