// The private Docker network of one container-mode run: created with a
// unique name, containers attached and detached by identifier, and torn down
// with every container still attached forcibly detached.
#pragma once

#include "docker/client.h"
#include "util/result.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace portlark::network {

// Handle on one network that the daemon accepted. Its fields are set once at
// creation and never change, so every operation may be called from any
// thread at the same time; each is one or more independent requests through
// the shared client. Every error is the client's, passed back unchanged.
class Network {
 public:
  // The name given to the daemon; a container's inspect lists its address on
  // this network under this key.
  const std::string& Name() const { return name_; }
  // The daemon's identifier; every request addresses the network by it.
  const std::string& ID() const { return id_; }
  // Shared with the caller; never closed here.
  const std::shared_ptr<docker::Client>& Client() const { return client_; }

  // Attaches the container; the daemon assigns its address.
  util::Status ConnectContainer(const std::string& id) const;
  // Detaches the container, never forced.
  util::Status DisconnectContainer(const std::string& id) const;
  // Inspects the network, forcibly detaches every container attached to it
  // (anyone's) and every one in `alsoAttached`, then removes the network.
  // `alsoAttached` names the containers the caller attached: the inspect
  // lists only running containers, and a stopped one that keeps its
  // attachment could not start again once the network is gone. A container
  // that no longer exists, or is no longer attached, is skipped. A paused
  // container on Podman is left attached (docker::IsKeptPaused): the others
  // are detached, the network stays, and the error, of the same kind, names
  // what was left. Any other failure stops the tear-down and is returned: a
  // failed inspect sends nothing more, a failed detach leaves the rest
  // attached and the network in place.
  util::Status Stop(const std::vector<std::string>& alsoAttached = {}) const;

  // The same network, reached through `client` (for example one with a
  // shorter deadline).
  Network WithClient(std::shared_ptr<docker::Client> client) const { return Network(name_, id_, std::move(client)); }

 private:
  friend util::Result<Network> CreateWithName(std::shared_ptr<docker::Client> client, std::string name,
                                              const std::map<std::string, std::string>& labels);
  friend Network Existing(std::shared_ptr<docker::Client> client, std::string name, std::string id);
  Network(std::string name, std::string id, std::shared_ptr<docker::Client> client);

  std::string name_;
  std::string id_;
  std::shared_ptr<docker::Client> client_;
};

// A network named "portlark_" and 10 random characters; see CreateWithName.
util::Result<Network> Create(std::shared_ptr<docker::Client> client,
                             const std::map<std::string, std::string>& labels = {});

// A handle on a network that someone else made and owns (a Swarm service's
// overlay network, found by inspecting it): containers are attached to it
// and detached from it; its owner's, not the caller's, to remove (never
// Stop() it).
Network Existing(std::shared_ptr<docker::Client> client, std::string name, std::string id);

// Creates an internal network (kept from reaching outside networks) with
// `name`, carrying `labels`, and every other option at the daemon's
// defaults. No network on failure.
util::Result<Network> CreateWithName(std::shared_ptr<docker::Client> client, std::string name,
                                     const std::map<std::string, std::string>& labels = {});

}  // namespace portlark::network
