// The containers chosen by the command line's filter, as destinations.
#pragma once

#include "balancer/endpoint.h"
#include "util/result.h"

#include <cstdint>
#include <string>

namespace portlark::cli {

// The running containers that the daemon matches with the filter key=value,
// in the daemon's order, each connected to the private network and turned
// into an endpoint: its full identifier, its address there, containerPort.
// The first error stops the walk; the containers connected before it stay
// connected.
util::Result<balancer::Endpoints> endpointsFromFilter(int64_t containerPort, const std::string& key,
                                                      const std::string& value);

}  // namespace portlark::cli
