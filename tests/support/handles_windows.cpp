// Windows: the handle counts the system keeps, and sockets found by asking
// each handle of this process whether it is one.

#include "support/handles.h"

#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

namespace portlark::testing {
namespace {

// Calls `each` with every open handle of this process. Handle values are
// multiples of 4 taken from a table that reuses its lowest free entries, so
// a long run of unused values means the rest are unused too. (Wine's
// GetProcessHandleCount says 0, so the count cannot end the walk.)
template <typename Each>
void forEachHandle(Each&& each) {
  constexpr uintptr_t kLongestGap = 16 * 1024;
  for (uintptr_t value = 4, gap = 0; gap < kLongestGap; value += 4) {
    DWORD flags = 0;
    if (!::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      gap += 4;
      continue;
    }
    gap = 0;
    each(value);
  }
}

}  // namespace

int OpenHandleCount() {
  int n = 0;
  forEachHandle([&](uintptr_t) { ++n; });
  return n;
}

int OpenHandleCount(pid_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return -1;
  DWORD count = 0;
  BOOL counted = ::GetProcessHandleCount(process, &count);
  ::CloseHandle(process);
  // A running process holds some handle: 0 is Wine not counting them.
  return counted && count > 0 ? static_cast<int>(count) : -1;
}

std::vector<NativeSocket> OpenSockets() {
  std::vector<NativeSocket> sockets;
  forEachHandle([&](uintptr_t value) {
    int type = 0;
    int len = sizeof type;
    if (::getsockopt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0) {
      sockets.push_back(value);
    }
  });
  return sockets;
}

long ResidentKiB() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.WorkingSetSize / 1024);
}

}  // namespace portlark::testing
