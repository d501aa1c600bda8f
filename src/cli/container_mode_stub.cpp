// Placeholder until container mode lands.
#include "cli/cleanup.h"
#include "cli/docker.h"
#include "cli/forward.h"

namespace portlark::cli {

std::vector<std::function<void()>> cleanUpFuncs;

void cleanUp() {}

// The promise is fulfilled before the future is handed out, so a wait on it returns at once; the
// future keeps the shared state alive.
std::future<void> trapInterrupts() {
  std::promise<void> p;
  p.set_value();
  return p.get_future();
}

util::Status setupDocker() { return util::Error("container mode is not built yet"); }

void forwardToDocker(const cliConf&) {}

}  // namespace portlark::cli
