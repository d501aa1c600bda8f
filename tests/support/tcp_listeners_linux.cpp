// Linux: the listening sockets of /proc/net/tcp and /proc/net/tcp6.

#include "support/tcp_listeners.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace portlark::testing {

bool ListensOn(int64_t port) {
  char suffix[8];
  // The tables write ports as four uppercase hex digits: 8080 gives ":1F90".
  std::snprintf(suffix, sizeof suffix, ":%04lX", static_cast<unsigned long>(port));
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    // Skips the line of column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // State 0A is TCP_LISTEN. Comparing only the last five characters serves IPv4 and IPv6
      // alike, whose addresses differ in length.
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == suffix) return true;
    }
  }
  return false;
}

}  // namespace portlark::testing
