#include "container/leftovers.h"

#include "util/log.h"

#include <algorithm>
#include <string>
#include <vector>

namespace portlark::container {
namespace {

std::string shortId(const std::string& id) { return id.substr(0, 12); }

// Why an object whose run did not end is left alone.
std::string whyLeft(const Owner& owner) {
  switch (owner.state) {
    case Owner::State::kRunning:
      return "its run is still going (process " + owner.pid + ").";
    case Owner::State::kOtherHost:
      return "its run is on host " + owner.host + ".";
    case Owner::State::kUnknown:
    case Owner::State::kEnded:
      break;
  }
  return "whether its run has ended cannot be told: " + owner.why + ".";
}

std::string endedRun(const Owner& owner) { return "an ended run (process " + owner.pid + ")"; }

void clearBalancer(docker::Client& client, const docker::ContainerSummary& c, const Owner& owner) {
  const std::string name = c.name.empty() ? shortId(c.id) : c.name;
  // A stopped one is what the run's own clean-up keeps.
  if (!c.running) return;
  if (owner.state != Owner::State::kEnded) {
    util::Log("Leaving balancer container " + name + " alone: " + whyLeft(owner));
    return;
  }
  // Gone, or stopped since it was listed: nothing of it serves.
  if (auto killed = client.ContainerKill(c.id);
      !killed && !docker::IsNotFound(killed.error()) && docker::DaemonStatus(killed.error()) != 409) {
    util::Log("Could not stop balancer container " + name + " that " + endedRun(owner) +
              " left running: " + killed.error().Message());
    return;
  }
  util::Log("Stopped balancer container " + name + " that " + endedRun(owner) + " left running.");
}

void clearNetwork(docker::Client& client, const docker::NetworkSummary& n, const Owner& owner) {
  if (owner.state != Owner::State::kEnded) {
    util::Log("Leaving network " + n.name + " alone: " + whyLeft(owner));
    return;
  }
  const std::string failed = "Could not remove network " + n.name + " that " + endedRun(owner) + " left: ";
  auto inspect = client.NetworkInspectById(n.id);
  if (!inspect) {
    if (!docker::IsNotFound(inspect.error())) util::Log(failed + inspect.error().Message());
    return;
  }
  // The inspect lists only running containers; a stopped one keeps its
  // attachment and could not start again once the network is gone.
  auto all = client.ContainerListAll("network", n.id);
  if (!all) {
    util::Log(failed + all.error().Message());
    return;
  }
  std::vector<std::string> attached = inspect->containers;
  for (const auto& c : *all) {
    if (std::find(attached.begin(), attached.end(), c.id) == attached.end()) attached.push_back(c.id);
  }
  std::string detached;
  for (const auto& id : attached) {
    auto status = client.NetworkDisconnect(n.id, id, /*force=*/true);
    if (!status && !docker::IsNotFound(status.error()) && !docker::IsNotConnected(status.error())) {
      util::Log(failed + "detaching " + shortId(id) + ": " + status.error().Message());
      return;
    }
    detached += (detached.empty() ? "" : ", ") + shortId(id);
  }
  if (auto removed = client.NetworkRemove(n.id); !removed && !docker::IsNotFound(removed.error())) {
    util::Log(failed + removed.error().Message());
    return;
  }
  util::Log("Removed network " + n.name + " that " + endedRun(owner) + " left" +
            (detached.empty() ? "." : ", detaching " + detached + "."));
}

}  // namespace

util::Status ClearLeftovers(docker::Client& client, const RunIdentity& self, const StartTimeOf& startTimeOf) {
  auto containers = client.ContainerListAll("label", kRunHostLabel);
  if (!containers) return containers.error();
  auto networks = client.NetworkList(kRunHostLabel);
  if (!networks) return networks.error();
  // Balancer containers first: a running one holds the published port, and
  // is attached to the network that goes next.
  for (const auto& c : *containers) {
    // The daemon's filter is trusted no further than this.
    if (!c.labels.count(kRunHostLabel)) continue;
    clearBalancer(client, c, JudgeOwner(c.labels, self, startTimeOf));
  }
  for (const auto& n : *networks) {
    if (!n.labels.count(kRunHostLabel)) continue;
    clearNetwork(client, n, JudgeOwner(n.labels, self, startTimeOf));
  }
  return {};
}

}  // namespace portlark::container
