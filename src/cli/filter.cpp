/*
 * Lists the containers that match the filter and turns each into an endpoint, giving up on the
 * whole list at the first error.
 */
#include "cli/filter.h"

#include "cli/container.h"

#include <vector>

namespace portlark::cli {

util::Result<balancer::Endpoints> endpointsFromFilter(int64_t containerPort, const std::string& key,
                                                      const std::string& value) {
  auto ids = client->ContainerList(key, value);
  if (!ids) return ids.error();
  std::vector<balancer::Endpoint> endpoints;
  endpoints.reserve(ids->size());
  for (const auto& id : *ids) {
    // Connecting comes first, as the address looked up next is the one on the private network.
    if (auto connected = connectContainer(id); !connected) return connected.error();
    auto ip = containerIP(id);
    if (!ip) return ip.error();
    endpoints.push_back(balancer::Endpoint{id, std::move(*ip), containerPort});
  }
  return balancer::Endpoints(std::move(endpoints));
}

}  // namespace portlark::cli
