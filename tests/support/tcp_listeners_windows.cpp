// Windows: the listeners of the system's TCP tables, IPv4 and IPv6.

#include "support/tcp_listeners.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

namespace portlark::testing {
namespace {

// The table of `family`'s listeners; empty when the system gives none.
std::vector<char> listeners(ULONG family) {
  std::vector<char> table;
  ULONG size = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD rc = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                     TCP_TABLE_BASIC_LISTENER, 0);
    if (rc == NO_ERROR) return table;
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
    table.resize(size);  // sockets may come between the calls: asked again
  }
  return {};
}

}  // namespace

bool ListensOn(int64_t port) {
  const u_short wanted = static_cast<u_short>(port);
  if (auto table = listeners(AF_INET); !table.empty()) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      if (::ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == wanted) return true;
    }
  }
  if (auto table = listeners(AF_INET6); !table.empty()) {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      if (::ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == wanted) return true;
    }
  }
  return false;
}

}  // namespace portlark::testing
