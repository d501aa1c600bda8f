// Which service, which network and which tasks make a Swarm service's pool:
// the rules alone, over the engine's typed answers, so that each can be
// checked without an engine. The texts of the errors are shown to the user
// unchanged.
#pragma once

#include "docker/swarm.h"
#include "util/result.h"

#include <map>
#include <string>
#include <vector>

namespace portlark::swarm {

// Whether the daemon at `host` can answer for a swarm's services: it must be
// Docker (not Podman), in a swarm, and a manager. Otherwise one line that
// names the daemon and what is needed, e.g.
//   "The Docker daemon at <host> is not part of a swarm: service= needs a swarm manager ..."
//   "The Docker daemon at <host> is a swarm worker: service= needs a swarm manager ..."
//   "The engine at <host> is Podman, which has no swarm: service= needs a Docker swarm manager."
util::Status CheckManager(const docker::SwarmState& state, const std::string& host);

// Whether `value` can name a service or begin its ID: letters, digits, '-',
// '_' and '.', at most 63 of them (the engine refuses other names).
// Otherwise why not.
util::Status CheckServiceValue(const std::string& value);

// The service that `value` names: the one whose name is exactly `value`
// among `byName` (the engine's name filter matches prefixes), else the one
// whose ID begins with `value` among `byId`. None: "Service with
// service=<value> not found."; an ID prefix that several services share:
// "Service with service=<value> is ambiguous: ...".
util::Result<docker::Service> PickService(const std::vector<docker::Service>& byName,
                                          const std::vector<docker::Service>& byId, const std::string& value);

// The first of `networks` (the service's own, in the service's order) that
// a container can join: an attachable overlay network, not the ingress.
// Where there is none, the error says so and gives the two commands that
// would put the service on one; nothing is changed here.
util::Result<docker::NetworkDetail> ChooseNetwork(const docker::Service& service,
                                                  const std::vector<docker::NetworkDetail>& networks);

// The pool: the tasks whose desired state and state are both "running"
// (a task with a health check is "starting" until it passes), each at its
// address on `networkId`; task ID -> address. A task without an address
// there is left out.
std::map<std::string, std::string> PoolOf(const std::vector<docker::Task>& tasks, const std::string& networkId);

}  // namespace portlark::swarm
