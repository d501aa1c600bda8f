// The two modes: forwarding to host endpoints, and to Docker containers.
#pragma once

#include "cli/cli.h"
#include "util/result.h"

namespace portlark::cli {

// Host mode: parses the endpoints, makes the balancer, starts the update
// service on 9923 as its own task, prints the "Forwarding" line and runs the
// accept loop. Returns the listen failure, or success when the loop ended.
util::Status forwardToHost(const cliConf& args);

// Container mode after setupDocker(): connects the filtered containers,
// launches the balancer container, starts the monitor for a label filter and
// prints the "Forwarding" line. Every failure ends the process.
void forwardToDocker(const cliConf& args);

}  // namespace portlark::cli
