// The engine's Swarm objects as typed values: the node's place in a swarm
// (GET /info), services, tasks and the details of a network that decide
// whether a container can join it. Decoded here, from the engine's JSON, so
// that everything above works on these values.
#pragma once

#include "util/result.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace portlark::docker {

// GET /info, Swarm part.
struct SwarmState {
  std::string localNodeState;     // Swarm.LocalNodeState: "inactive", "pending", "active", "error", "locked"
  bool controlAvailable = false;  // Swarm.ControlAvailable: this node is a manager
  std::string nodeId;             // Swarm.NodeID
  bool podman = false;            // the answer came from Podman's service, which has no swarm
};

struct Service {
  std::string id;
  std::string name;     // the name the service was created with
  uint64_t version = 0;  // Version.Index: changes with every update of the service
  // The networks the service's tasks are on, as its definition names them
  // (its task template's network targets, else the older service-level list),
  // in the definition's order; an identifier or a name.
  std::vector<std::string> networks;
};

struct TaskAddress {
  std::string networkId;  // NetworksAttachments[].Network.ID
  std::string address;    // the first of its Addresses, without the prefix length ("10.0.1.3")
};

struct Task {
  std::string id;
  std::string serviceId;
  std::string nodeId;
  std::string desiredState;  // "running", "shutdown", ...
  std::string state;         // Status.State: "starting" until a health check passes, then "running"
  std::string containerId;   // Status.ContainerStatus.ContainerID; empty before the container exists
  std::string error;         // Status.Err: why it failed or was rejected
  std::vector<TaskAddress> addresses;
};

// GET /networks/{id}: what decides whether a container can join it.
struct NetworkDetail {
  std::string id;
  std::string name;
  std::string driver;  // "overlay", "bridge", ...
  std::string scope;   // "swarm", "local"
  bool attachable = false;
  bool ingress = false;
};

// Each reads one answer; a value of another shape than the engine sends (a
// field of another type) is an error that names the field. Missing fields
// and nulls read as empty.
util::Result<SwarmState> ReadSwarmState(const boost::json::value& info);
util::Result<std::vector<Service>> ReadServices(const boost::json::value& list);
util::Result<std::vector<Task>> ReadTasks(const boost::json::value& list);
util::Result<NetworkDetail> ReadNetworkDetail(const boost::json::value& network);

}  // namespace portlark::docker
