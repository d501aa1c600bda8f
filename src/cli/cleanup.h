// Clean-up actions run on the first interrupt or termination signal.
#pragma once

#include <functional>
#include <future>
#include <vector>

namespace portlark::cli {

// Filled on the main task during set-up, before trapInterrupts; read by the
// interrupt task only.
extern std::vector<std::function<void()>> cleanUpFuncs;

// Runs every registered action once, in registration order, ignoring outcomes.
void cleanUp();

// Routes SIGINT and SIGTERM to the interrupt task and returns at once. On the
// first signal the task prints "OS Interrupt signal received. Performing
// cleanup...", runs cleanUp(), prints "Done." and fulfils the returned
// future. Later signals neither end the process nor restart the clean-up.
std::future<void> trapInterrupts();

}  // namespace portlark::cli
