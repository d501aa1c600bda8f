// A container as the private network sees it, and the balancer container's
// create request.
#pragma once

#include "docker/client.h"
#include "forwarding/proxy_protocol.h"
#include "network/network.h"
#include "util/int.h"
#include "util/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace portlark::container {

// "Error: Network not found. Consider restarting portlark."
extern const util::Error& errNetworkNotFound;

// The update port of the program inside the balancer container.
inline constexpr util::Int kUpdatePort = 9923;

// The container's address on `network` in an inspect answer, as the daemon
// wrote it (possibly empty); errNetworkNotFound when it is not on it.
util::Result<std::string> ipOn(const docker::ContainerInspect& inspect, const network::Network& network);
// Whether the inspect answer lists the container on `network`.
bool attachedTo(const docker::ContainerInspect& inspect, const network::Network& network);

// Logs the failure of a request, but not one cut short by the run's stop:
// the run is ending and it says nothing new.
void LogUnlessCancelled(const util::Error& error);

// What the balancer container is made from: "zerevant/portlark:latest"
// running "--host --policy <policy> [--proxy-protocol <version>]
// --remote-client <hostPort> <destinations...>" (the version only when
// `proxy` is not kOff), publishing hostPort/tcp on every address of the host
// (an empty host address) and 9923/tcp on <updateHostIp>:<updatePort>; an
// empty updateHostIp is every address too.
docker::ContainerCreate balancerContainer(util::Int hostPort, util::Int updatePort, const std::string& policy,
                                          balancer::ProxyProtocol proxy, const std::vector<std::string>& destinations,
                                          const std::string& updateHostIp);

}  // namespace portlark::container
