/*
 * Checks and choices over values already fetched; nothing here calls the engine or keeps state.
 * The steps build on one another: the daemon, the value given, the service it names, that
 * service's network, and last the tasks' addresses on the network whose ID PoolOf() is given. The
 * first four report a refusal as an error for the user, while PoolOf() just leaves out what does
 * not fit.
 */
#include "swarm/selection.h"

#include <cctype>

namespace portlark::swarm {
namespace {

// The engine's limit on a service's name (a DNS label).
constexpr size_t kLongestName = 63;

}  // namespace

util::Status CheckManager(const docker::SwarmState& state, const std::string& host) {
  // Podman is ruled out first, since advice about joining a swarm would not help there.
  if (state.podman) {
    return util::Error("The engine at " + host + " is Podman, which has no swarm: service= needs a Docker swarm manager.");
  }
  const std::string daemon = "The Docker daemon at " + host;
  if (state.localNodeState.empty() || state.localNodeState == "inactive") {
    return util::Error(daemon + " is not part of a swarm: service= needs a swarm manager (docker swarm init, or "
                                "DOCKER_HOST naming a manager of the swarm).");
  }
  // Docker also reports states such as pending, locked and error, where the node has a swarm but
  // is not working in it, so the message quotes the state.
  if (state.localNodeState != "active") {
    return util::Error(daemon + " is not an active member of its swarm (its state is " + state.localNodeState +
                       "): service= needs a swarm manager that is active.");
  }
  if (!state.controlAvailable) {
    return util::Error(daemon + " is a swarm worker: service= needs a swarm manager (DOCKER_HOST naming a manager, "
                                "or docker node promote for this node).");
  }
  return {};
}

util::Status CheckServiceValue(const std::string& value) {
  if (value.size() > kLongestName) {
    return util::Error("a service's name is at most " + std::to_string(kLongestName) + " characters long");
  }
  // The bytes are read as unsigned char because isalnum() is undefined for the negative values a
  // plain char can hold.
  for (unsigned char c : value) {
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') {
      return util::Error("a service's name holds only letters, digits, '-', '_' and '.'");
    }
  }
  return {};
}

util::Result<docker::Service> PickService(const std::vector<docker::Service>& byName,
                                          const std::vector<docker::Service>& byId, const std::string& value) {
  // An exact name wins even where the value also begins another service's ID. With the value web,
  // a service web-api in byName is passed over.
  for (const auto& s : byName) {
    if (s.name == value) return s;
  }
  std::vector<const docker::Service*> prefixed;
  for (const auto& s : byId) {
    // compare() stops at the ID's end, so an ID shorter than the value is simply unequal.
    if (s.id.compare(0, value.size(), value) == 0) prefixed.push_back(&s);
  }
  if (prefixed.size() == 1) return *prefixed.front();
  if (prefixed.empty()) return util::Error("Service with service=" + value + " not found.");
  std::string names;
  for (const auto* s : prefixed) names += (names.empty() ? "" : ", ") + s->name;
  return util::Error("Service with service=" + value + " is ambiguous: it begins the IDs of services " + names + ".");
}

util::Result<docker::NetworkDetail> ChooseNetwork(const docker::Service& service,
                                                  const std::vector<docker::NetworkDetail>& networks) {
  for (const auto& n : networks) {
    if (n.driver == "overlay" && n.attachable && !n.ingress) return n;
  }
  // For a service named web, both commands use the network portlark-web.
  const std::string fix = "portlark-" + service.name;
  return util::Error("Service " + service.name +
                     " is on no attachable overlay network, which the balancer container must join to reach its "
                     "tasks; portlark changes none of your services or networks. These two commands would put it on "
                     "one (the update restarts every task of the service):\n"
                     "  docker network create --driver overlay --attachable " + fix + "\n"
                     "  docker service update --network-add " + fix + " " + service.name);
}

std::map<std::string, std::string> PoolOf(const std::vector<docker::Task>& tasks, const std::string& networkId) {
  std::map<std::string, std::string> pool;
  for (const auto& t : tasks) {
    // A task being shut down can still be running while its desired state is already shutdown;
    // testing both takes it out early.
    if (t.desiredState != "running" || t.state != "running") continue;
    for (const auto& a : t.addresses) {
      if (a.networkId == networkId && !a.address.empty()) {
        pool[t.id] = a.address;
        // The first non-empty address on the network is the task's one entry; an empty one does
        // not end the search.
        break;
      }
    }
  }
  return pool;
}

}  // namespace portlark::swarm
