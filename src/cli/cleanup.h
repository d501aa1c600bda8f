// Clean-up actions run on the first interrupt or termination signal, and on
// a fatal error in container-mode set-up.
#pragma once

#include "util/result.h"

#include <functional>
#include <future>
#include <vector>

namespace portlark::cli {

// Filled on the main task during set-up, before trapInterrupts; read by the
// interrupt task only. Entries are never removed or reordered.
extern std::vector<std::function<void()>> cleanUpFuncs;

// Runs every action registered when it starts, once, in registration order.
// An action reports nothing, so a failing one does not stop the next.
void cleanUp();

// Routes SIGINT and SIGTERM to the interrupt task and returns at once. On the
// first signal the task prints "OS Interrupt signal received. Performing
// cleanup..." (no line feed), runs cleanUp(), prints "Done." and a line feed,
// and fulfils the returned future. When `exitRequest` (optional) becomes ready
// first, the task runs cleanUp() without printing anything and fulfils the
// future. Only the first of these is acted on: later signals neither end the
// process nor restart the clean-up.
std::future<void> trapInterrupts(std::future<void> exitRequest = {});

// The fatal path of container-mode set-up: runs the clean-up actions
// registered so far, so that a failed run leaves nothing of its own behind,
// then ends the process through exit(err) (the text, status 1).
[[noreturn]] void exitAfterCleanUp(const util::Error& err);

// exitAfterCleanUp for an error; returns otherwise.
void exitIfErrAfterCleanUp(const util::Status& status);

}  // namespace portlark::cli
