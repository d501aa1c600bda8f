/*
 * Places containers on the private network, reads their address there, and starts the balancer
 * container with the same helpers. Each function uses the shared client or portlarkNetwork without
 * checking it, so set-up must have filled both first. Errors go back to the caller as results,
 * with nothing logged here.
 */
#include "cli/container.h"

#include "cli/cleanup.h"

#include <string_view>

namespace portlark::cli {

std::shared_ptr<docker::Client>& client = *new std::shared_ptr<docker::Client>;
std::optional<network::Network>& portlarkNetwork = *new std::optional<network::Network>;
const util::Error& errNetworkNotFound = *new util::Error("Error: Network not found. Consider restarting portlark.");

namespace {

constexpr std::string_view kBalancerImage = "zerevant/portlark:latest";
constexpr std::string_view kAllAddresses = "0.0.0.0";

}  // namespace

util::Result<std::string> containerIP(const std::string& id) {
  auto inspect = client->ContainerInspectById(id);
  if (!inspect) return inspect.error();
  if (!inspect->hasNetworkSettings) return errNetworkNotFound;
  // The daemon keys a container's addresses by network name, so other networks' addresses are
  // passed over.
  auto it = inspect->networkIPs.find(portlarkNetwork->Name());
  if (it == inspect->networkIPs.end()) return errNetworkNotFound;
  return it->second;
}

util::Status connectContainer(const std::string& id) { return portlarkNetwork->ConnectContainer(id); }

util::Status disconnectContainer(const std::string& id) { return portlarkNetwork->DisconnectContainer(id); }

util::Status launchBalancerContainer(int64_t hostPort, int64_t monitorPort, const std::string& policy,
                                     const std::vector<std::string>& destinations,
                                     const std::string& updateHostIp) {
  const std::string hostPortText = std::to_string(hostPort);
  const std::string servicePort = hostPortText + "/tcp";
  const std::string updatePort = std::to_string(kUpdatePort) + "/tcp";

  docker::ContainerCreate request;
  request.image = kBalancerImage;
  // With hostPort 8080 and policy random this runs "--host --policy random --remote-client 8080",
  // then the destinations, which may be none because --remote-client permits that.
  request.cmd = {"--host", "--policy", policy, "--remote-client", hostPortText};
  request.cmd.insert(request.cmd.end(), destinations.begin(), destinations.end());
  request.exposedPorts = {servicePort, updatePort};
  request.portBindings[servicePort] = {docker::PortBinding{std::string(kAllAddresses), hostPortText}};
  request.portBindings[updatePort] = {docker::PortBinding{updateHostIp, std::to_string(monitorPort)}};

  auto id = client->ContainerCreateFrom(request);
  if (!id) return id.error();
  // Joined before the start, so the balancer's process already has the private network when it
  // begins.
  if (auto connected = connectContainer(*id); !connected) return connected;
  if (auto started = client->ContainerStart(*id); !started) return started;

  // The id is captured by value because the action runs long after this call has returned.
  cleanUpFuncs.push_back([id = *id] { (void)client->ContainerKill(id); });
  return {};
}

}  // namespace portlark::cli
