// Container mode after set-up: the filtered containers become the balancer
// container's destinations.
#include "cli/cleanup.h"
#include "cli/cli.h"
#include "cli/container.h"
#include "cli/filter.h"
#include "cli/forward.h"
#include "cli/monitor.h"
#include "util/util.h"

#include <string_view>
#include <thread>

namespace portlark::cli {
namespace {

// Where the balancer container's update port is published. The monitor posts
// to 127.0.0.1 unless --docker-host names another machine, so only then does
// the port need to be open beyond the Docker host itself: whoever reaches it
// can redirect the forwarded traffic.
std::string updateHostIp(const cliConf& args) { return args.DockerHost.empty() ? "127.0.0.1" : "0.0.0.0"; }

}  // namespace

void forwardToDocker(const cliConf& args) {
  auto endpoints = endpointsFromFilter(args.ContainerPort, args.Filter, args.FilterValue);
  if (!endpoints) exitAfterCleanUp(endpoints.error());
  const bool byLabel = args.Filter == "label";
  if (!byLabel && endpoints->empty()) {
    exitAfterCleanUp(util::Error("Container with " + args.Filter + "=" + args.FilterValue + " not found."));
  }

  std::vector<std::string> destinations;
  destinations.reserve(endpoints->Len());
  for (const auto& ep : *endpoints) destinations.push_back(ep.String());

  auto endpointPort = util::RandomPort();
  if (!endpointPort) exitAfterCleanUp(endpointPort.error());

  exitIfErrAfterCleanUp(
      launchBalancerContainer(args.HostPort, *endpointPort, args.Policy, destinations, updateHostIp(args)));

  const std::string route = "Forwarding " + std::to_string(args.HostPort) + " to " + std::to_string(args.ContainerPort);
  if (byLabel) {
    std::thread([port = *endpointPort, args] { monitor(port, args.ContainerPort, args.FilterValue, args.DockerHost); })
        .detach();
    printOut(route + " in containers with label=" + args.FilterValue + "\n");
  } else {
    printOut(route + " in container " + args.FilterValue + "\n");
  }
}

}  // namespace portlark::cli
