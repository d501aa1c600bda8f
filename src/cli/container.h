// The package state of container mode, the private network's view of a
// container, and the balancer container.
#pragma once

#include "docker/client.h"
#include "network/network.h"
#include "util/result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace portlark::cli {

// Set on the main task during set-up (setupDocker), before any task that
// reads them starts, and never changed afterwards. Never destroyed: the
// monitor and update tasks may still use them while the process ends.
extern std::shared_ptr<docker::Client>& client;
extern std::optional<network::Network>& portlarkNetwork;

// "Error: Network not found. Consider restarting portlark."
extern const util::Error& errNetworkNotFound;

// The container's address on the private network, as the daemon wrote it
// (possibly empty). The inspect error, or errNetworkNotFound when the
// container is not on that network.
util::Result<std::string> containerIP(const std::string& id);

// Attach the container to the private network, or detach it (never forced).
// The client's error unchanged.
util::Status connectContainer(const std::string& id);
util::Status disconnectContainer(const std::string& id);

// The update port of the program inside the balancer container.
inline constexpr int64_t kUpdatePort = 9923;

// Creates the balancer container from "zerevant/portlark:latest" running
// "--host --policy <policy> --remote-client <hostPort> <destinations...>",
// publishing hostPort/tcp on 0.0.0.0:<hostPort> and 9923/tcp on
// <updateHostIp>:<monitorPort>; connects it to the private network, starts
// it and registers its kill as a clean-up action. The first failing
// request's error; what was created before it stays.
util::Status launchBalancerContainer(int64_t hostPort, int64_t monitorPort, const std::string& policy,
                                     const std::vector<std::string>& destinations,
                                     const std::string& updateHostIp);

}  // namespace portlark::cli
