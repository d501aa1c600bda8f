// Container-mode set-up: the Docker client, the balancer image and the
// private network.
#pragma once

#include "util/result.h"

namespace portlark::cli {

// Opens the client from the environment, makes sure the balancer image is
// present (pulling it if not), creates the private network and registers
// its tear-down as the first clean-up action.
util::Status setupDocker();

}  // namespace portlark::cli
