// A service run's service, its network and its tasks as a pool
// (service_tasks.h).
#include "container/service_tasks.h"

#include "swarm/selection.h"
#include "util/log.h"

#include <vector>

namespace portlark::container {

ServiceTasks::ServiceTasks(std::shared_ptr<docker::Client> client, docker::Service service, network::Network network)
    : client_(std::move(client)), service_(std::move(service)), network_(std::move(network)) {}

util::Result<ServiceTasks> ServiceTasks::Choose(std::shared_ptr<docker::Client> client, const std::string& value) {
  auto state = client->SwarmInfo();
  if (!state) return state.error();
  if (auto manager = swarm::CheckManager(*state, client->Host()); !manager) return manager.error();
  // The engine's name filter matches prefixes, and its id filter prefixes
  // of the ID: the exact name is picked from the first, else the one ID.
  auto byName = client->ServiceList("name", value);
  if (!byName) return byName.error();
  auto byId = client->ServiceList("id", value);
  if (!byId) return byId.error();
  auto service = swarm::PickService(*byName, *byId, value);
  if (!service) return service.error();
  std::vector<docker::NetworkDetail> networks;
  for (const auto& target : service->networks) {
    auto detail = client->NetworkDetailById(target);
    // Removed since the service named it: its tasks are not on it either.
    if (!detail && docker::IsNotFound(detail.error())) continue;
    if (!detail) return detail.error();
    networks.push_back(std::move(*detail));
  }
  auto chosen = swarm::ChooseNetwork(*service, networks);
  if (!chosen) return chosen.error();
  auto network = network::Existing(client, chosen->name, chosen->id);
  return ServiceTasks(std::move(client), std::move(*service), std::move(network));
}

util::Result<Pool> ServiceTasks::First() {
  auto tasks = client_->TaskList(service_.id);
  if (!tasks) return tasks.error();
  auto pool = swarm::PoolOf(*tasks, network_.ID());
  // Not an error: a service scaled to 0, or whose tasks are still starting,
  // fills the pool as its tasks run.
  if (pool.empty()) {
    util::Log("Service " + service_.name + " has no running task yet; its tasks join the pool as they run.");
  }
  return pool;
}

std::optional<Pool> ServiceTasks::List() {
  auto tasks = client_->TaskList(service_.id);
  // Removed (docker service rm): the engine lists no tasks of a service it
  // no longer has, and they are going away.
  if (!tasks && docker::IsNotFound(tasks.error())) {
    if (!serviceGone_) util::Log("Service " + service_.name + " was removed; its tasks leave the pool.");
    serviceGone_ = true;
    return Pool{};
  }
  if (!tasks) {
    // A manager that restarts fails every list until it is back; the pool
    // stays as the last list had it meanwhile.
    if (!listFailing_ && !docker::IsCancelled(tasks.error())) {
      util::Log("Cannot list the tasks of service " + service_.name + ": " + tasks.error().Message() +
                " The pool stays as it is until a list succeeds.");
      listFailing_ = true;
    }
    return std::nullopt;
  }
  if (listFailing_) {
    util::Log("Listing the tasks of service " + service_.name + " again.");
    listFailing_ = false;
  }
  auto pool = swarm::PoolOf(*tasks, network_.ID());
  size_t running = 0;
  for (const auto& t : *tasks) running += t.desiredState == "running" && t.state == "running";
  const size_t off = running - pool.size();
  // The service left the network (docker service update --network-rm), or
  // the network is gone: its tasks cannot be reached from the balancer.
  if (off > 0 && offNetwork_ == 0) {
    util::Log(std::to_string(off) + " running task(s) of service " + service_.name + " are not on network " +
              network_.Name() + ", which the balancer container is on: they are left out of the pool.");
  }
  offNetwork_ = off;
  return pool;
}

}  // namespace portlark::container
