// A service run's source of members: the Swarm service that the filter
// names, the network of the service's that the balancer container joins
// (the user's, never changed nor removed), and the service's running tasks
// at their addresses there, listed as a pool.
#pragma once

#include "container/reconciler.h"
#include "docker/client.h"
#include "network/network.h"
#include "util/result.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace portlark::container {

class ServiceTasks {
 public:
  // Before anything is made: the daemon must be a swarm manager, the
  // service named `value` (its exact name, else its ID or a prefix of it)
  // must exist and be on an attachable overlay network. The daemon's error,
  // or the swarm selection's (swarm/selection.h). Set-up's thread.
  static util::Result<ServiceTasks> Choose(std::shared_ptr<docker::Client> client, const std::string& value);

  const docker::Service& Service() const { return service_; }
  // The network the balancer container joins and the tasks are reached on.
  const network::Network& Network() const { return network_; }

  // Set-up's list: the pool now, or the list's failure. A service with no
  // running task yet is said, and is no error: its tasks join as they run.
  util::Result<Pool> First();
  // The follower's list: the pool now; nullopt when the list failed. A
  // failing list is said once until one succeeds again, and running tasks
  // that are not on the network are said when they first appear. A service
  // that was removed has an empty pool, said once. The follower's list
  // thread.
  std::optional<Pool> List();

 private:
  ServiceTasks(std::shared_ptr<docker::Client> client, docker::Service service, network::Network network);

  std::shared_ptr<docker::Client> client_;
  docker::Service service_;
  network::Network network_;
  bool listFailing_ = false;  // the list thread only: the last list failed (said once)
  bool serviceGone_ = false;  // the list thread only: the service was removed (said once)
  size_t offNetwork_ = 0;     // the list thread only: running tasks without an address on the network
};

}  // namespace portlark::container
