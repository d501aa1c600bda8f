#include "cli/start.h"

#include <cstdio>
#include <cstdlib>

namespace portlark::cli {

void Start(int, char**) {
  std::fputs("portlark: not built yet\n", stdout);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace portlark::cli
