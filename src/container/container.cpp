/*
 * Reads a container's place on the private network out of an inspect answer and builds the create
 * request for a balancer container. These helpers keep no state and send nothing to the daemon:
 * the caller makes the inspect and the create.
 */
#include "container/container.h"
#include "portlark/version.h"
#include "util/log.h"

#include <string_view>

namespace portlark::container {

// Refers to a heap object that is never deleted, so it stays valid while other statics are being
// destroyed at exit.
const util::Error& errNetworkNotFound = *new util::Error("Error: Network not found. Consider restarting portlark.");

namespace {

constexpr std::string_view kBalancerImage = kImage;
// An empty host address publishes on every address of the host, IPv4 and
// IPv6, on Docker and Podman alike; Podman 4.3's netavark turns "0.0.0.0"
// into a rule for destination 0.0.0.0/32 alone, which no client reaches.
constexpr std::string_view kAllAddresses = "";

}  // namespace

util::Result<std::string> ipOn(const docker::ContainerInspect& inspect, const network::Network& network) {
  if (!inspect.hasNetworkSettings) return errNetworkNotFound;
  auto it = inspect.networkIPs.find(network.Name());
  // Missing settings and a missing entry give the same error; an entry with an empty address is
  // still a success.
  if (it == inspect.networkIPs.end()) return errNetworkNotFound;
  return it->second;
}

void LogUnlessCancelled(const util::Error& error) {
  if (!docker::IsCancelled(error)) util::Log(error.Message());
}

bool attachedTo(const docker::ContainerInspect& inspect, const network::Network& network) {
  return inspect.networkIPs.count(network.Name()) != 0;
}

docker::ContainerCreate balancerContainer(util::Int hostPort, util::Int updatePort, const std::string& policy,
                                          balancer::ProxyProtocol proxy, const std::vector<std::string>& destinations,
                                          const std::string& updateHostIp) {
  const std::string hostPortText = std::to_string(hostPort);
  const std::string servicePort = hostPortText + "/tcp";
  const std::string updateService = std::to_string(kUpdatePort) + "/tcp";

  docker::ContainerCreate request;
  request.image = kBalancerImage;
  request.cmd = {"--host", "--policy", policy};
  if (proxy != balancer::ProxyProtocol::kOff) {
    request.cmd.insert(request.cmd.end(), {"--proxy-protocol", std::string(balancer::ProxyProtocolName(proxy))});
  }
  // The destinations must come last, right after the port. With hostPort 8080 and policy "p", no
  // proxy protocol and one destination d, the command is: --host --policy p --remote-client 8080
  // d.
  request.cmd.insert(request.cmd.end(), {"--remote-client", hostPortText});
  request.cmd.insert(request.cmd.end(), destinations.begin(), destinations.end());
  request.exposedPorts = {servicePort, updateService};
  // The service port has the same number inside and outside, while the update port is fixed inside
  // and chosen outside: 8080/tcp goes to host port 8080, and 9923/tcp to host port 40001 when
  // updatePort is 40001.
  request.portBindings[servicePort] = {docker::PortBinding{std::string(kAllAddresses), hostPortText}};
  request.portBindings[updateService] = {docker::PortBinding{updateHostIp, std::to_string(updatePort)}};
  return request;
}

}  // namespace portlark::container
