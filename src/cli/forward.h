// The two modes: forwarding to host endpoints, and to Docker containers.
#pragma once

#include "cli/cli.h"
#include "util/result.h"

namespace portlark::cli {

// Host mode: parses the endpoints, makes the balancer, starts the update
// service on 9923 as its own task, listens, prints the "Forwarding" line
// with the port it listens on, and runs the accept loop. Returns the listen
// failure (no "Forwarding" line then), or success when the loop ended.
util::Status forwardToHost(const cliConf& args);

// Container mode: arms the interrupt trap, sets the run up (see
// ContainerRun) and waits for the interrupt, whose clean-up it lets finish
// before it returns. A failed set-up cleans up what it made, prints the
// error and ends the process with status 1.
void forwardToDocker(const cliConf& args);

}  // namespace portlark::cli
