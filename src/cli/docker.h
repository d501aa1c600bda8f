// Container-mode set-up: the Docker client, the balancer image and the
// private network.
#pragma once

#include "util/result.h"

namespace portlark::cli {

// Opens the client from the environment, makes sure the balancer image is
// present (pulling it if not), creates the private network and registers
// its tear-down as the first clean-up action. On failure the clean-up
// actions registered so far have run already, and the error is returned for
// the caller to print.
util::Status setupDocker();

// Returns at once when a local image carries the tag
// "zerevant/portlark:latest" exactly. Otherwise prints "Required docker image
// not found. Attempting to pull.", pulls every tag of
// docker.io/zerevant/portlark printing one "<status> <id>" line per value
// (progress-bar values are not printed) and an empty line at the clean end.
// A value carrying an error ends the pull with that text.
util::Status pullImage();

}  // namespace portlark::cli
