/*
 * Changes this process's environment with the POSIX calls; an empty value is kept, and only
 * nullopt removes.
 */
#include "support/portable.h"

#include <cstdlib>

namespace portlark::testing {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

bool RunningUnderWine() { return false; }

}  // namespace portlark::testing
