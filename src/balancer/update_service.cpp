#include "balancer/balancer.h"

namespace portlark::balancer {

// Placeholder until the update service lands.
util::Status Balancer::ListenForEndpoints(int64_t, std::stop_token) { return util::Error("the update service is not built yet"); }

}  // namespace portlark::balancer
