/*
 * Makes handles on Docker networks and carries out their attach, detach and tear-down requests
 * through the shared client. Create only picks a random name and leaves the rest to
 * CreateWithName, which builds a handle once the client has returned an identifier; Existing wraps
 * a known name and identifier without any request. Stop has to empty the network before it asks
 * for its removal.
 */
#include "network/network.h"

#include "util/util.h"

#include <algorithm>
#include <utility>

namespace portlark::network {

namespace {
constexpr const char* kNamePrefix = "portlark_";
constexpr int64_t kRandomNameChars = 10;
}  // namespace

Network::Network(std::string name, std::string id, std::shared_ptr<docker::Client> client)
    : name_(std::move(name)), id_(std::move(id)), client_(std::move(client)) {}

util::Result<Network> Create(std::shared_ptr<docker::Client> client, const std::map<std::string, std::string>& labels) {
  return CreateWithName(std::move(client), kNamePrefix + util::RandomChars(kRandomNameChars), labels);
}

Network Existing(std::shared_ptr<docker::Client> client, std::string name, std::string id) {
  return Network(std::move(name), std::move(id), std::move(client));
}

util::Result<Network> CreateWithName(std::shared_ptr<docker::Client> client, std::string name,
                                     const std::map<std::string, std::string>& labels) {
  auto id = client->NetworkCreate(name, labels);
  if (!id) return id.error();
  return Network(std::move(name), std::move(id).value(), std::move(client));
}

util::Status Network::ConnectContainer(const std::string& id) const { return client_->NetworkConnect(id_, id); }

util::Status Network::DisconnectContainer(const std::string& id) const {
  return client_->NetworkDisconnect(id_, id, /*force=*/false);
}

util::Status Network::Stop(const std::vector<std::string>& alsoAttached) const {
  auto inspect = client_->NetworkInspectById(id_);
  if (!inspect) return inspect.error();
  std::vector<std::string> containers = inspect->containers;
  for (const auto& id : alsoAttached) {
    // A container in both lists gets one detach request: {a, b} from the inspect and {b, c} from
    // the caller give a, b, c. Identifiers are compared as whole strings, so a shortened one
    // counts as another container.
    if (std::find(containers.begin(), containers.end(), id) == containers.end()) containers.push_back(id);
  }
  std::string kept;  // the paused containers that Podman keeps attached
  boost::system::error_code keptCode;
  for (const auto& container : containers) {
    auto st = client_->NetworkDisconnect(id_, container, /*force=*/true);
    // Tested ahead of the general return below, which would otherwise end the loop at the first
    // paused container and leave those after it attached.
    if (!st && docker::IsKeptPaused(st.error())) {
      kept += (kept.empty() ? "" : ", ") + container;
      // When several containers are kept, the returned error names them all but carries the code
      // of the last.
      keptCode = st.error().Code();
      continue;
    }
    if (!st && !docker::IsNotFound(st.error()) && !docker::IsNotConnected(st.error())) return st;
  }
  // The network cannot go while they are on it.
  if (!kept.empty()) {
    return util::Error("Left " + kept + " attached to network " + name_ +
                           " and the network in place: Podman leaves a paused container unusable once it is "
                           "detached. Once unpaused, the next run's start-up clean-up detaches them and removes it.",
                       keptCode);
  }
  return client_->NetworkRemove(id_);
}

}  // namespace portlark::network
