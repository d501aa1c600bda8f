#include "network/network.h"

#include "util/util.h"

#include <utility>

namespace portlark::network {

namespace {
constexpr const char* kNamePrefix = "portlark_";
constexpr int64_t kRandomNameChars = 10;
}  // namespace

Network::Network(std::string name, std::string id, std::shared_ptr<docker::Client> client)
    : name_(std::move(name)), id_(std::move(id)), client_(std::move(client)) {}

util::Result<Network> Create(std::shared_ptr<docker::Client> client) {
  return CreateWithName(std::move(client), kNamePrefix + util::RandomChars(kRandomNameChars));
}

util::Result<Network> CreateWithName(std::shared_ptr<docker::Client> client, std::string name) {
  auto id = client->NetworkCreate(name);
  if (!id) return id.error();
  return Network(std::move(name), std::move(id).value(), std::move(client));
}

util::Status Network::ConnectContainer(const std::string& id) const { return client_->NetworkConnect(id_, id); }

util::Status Network::DisconnectContainer(const std::string& id) const {
  return client_->NetworkDisconnect(id_, id, /*force=*/false);
}

util::Status Network::Stop() const {
  auto inspect = client_->NetworkInspectById(id_);
  if (!inspect) return inspect.error();
  for (const auto& container : inspect->containers) {
    if (auto st = client_->NetworkDisconnect(id_, container, /*force=*/true); !st) return st;
  }
  return client_->NetworkRemove(id_);
}

}  // namespace portlark::network
