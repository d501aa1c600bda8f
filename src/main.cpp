#include "cli/start.h"
#include "util/os.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  portlark::util::IgnoreBrokenPipe();
  portlark::util::RaiseOpenFileLimit();
  portlark::cli::Start(argc, argv);
  // Other threads (connection loops, the event monitor) may still run: end
  // without static destructors that could race them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
