// Programs that the Linux tests run and that scripts/install-deps.sh takes
// out of Debian's packages into its cache instead of installing them
// (installing would also start their servers on the machine).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace portlark::testing {

// The root under which a package's files are: "" when `marker` (a path
// without its leading /) is installed on the machine, else the cache's
// folder for it, else nullopt. A program and its modules come from one root.
inline std::optional<std::string> PackageFiles(const std::string& folder, const std::string& marker) {
  if (::access(("/" + marker).c_str(), F_OK) == 0) return std::string();
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string dir = cache && *cache ? std::string(cache) : home ? std::string(home) + "/.cache" : "";
  if (dir.empty()) return std::nullopt;
  std::string root = dir + "/portlark/" + folder;
  if (::access((root + "/" + marker).c_str(), F_OK) == 0) return root;
  return std::nullopt;
}

}  // namespace portlark::testing
