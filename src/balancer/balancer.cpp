#include "balancer/balancer.h"

#include "util/log.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

namespace portlark::balancer {

std::unique_ptr<Balancer> Balancer::New(int64_t port, Endpoints endpoints, std::string_view policy) {
  std::string name(policy);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::unique_ptr<Policy> chosen;
  if (name == "round_robin") {
    chosen = std::make_unique<RoundRobin>();
  } else {
    if (name != "random") {
      util::Log("Defaulting to random policy. Unknown scheduling policy", std::string(policy) + ".");
    }
    chosen = std::make_unique<Random>();
  }
  return std::unique_ptr<Balancer>(new Balancer(port, std::move(endpoints), std::move(chosen)));
}

Balancer::Balancer(int64_t port, Endpoints endpoints, std::unique_ptr<Policy> policy)
    : port_(port), endpoints_(std::move(endpoints)), policy_(std::move(policy)),
      pool_(std::make_unique<util::IoPool>()) {}

Balancer::~Balancer() { pool_->Stop(); }

Endpoint Balancer::Select(const Endpoints& e) {
  std::shared_lock lock(lock_);
  return policy_->Select(e);
}

Endpoints Balancer::Snapshot() {
  std::shared_lock lock(lock_);
  return endpoints_;
}

void Balancer::AddEndpoint(const Endpoint& ep) {
  std::unique_lock lock(lock_);
  endpoints_.Add(ep);
}

void Balancer::DeleteEndpoint(std::string_view id) {
  std::unique_lock lock(lock_);
  endpoints_.Delete(id);
}

// Placeholder until the accept loop lands.
util::Status Balancer::Start(std::stop_token) { return util::Error("the TCP balancer is not built yet"); }

}  // namespace portlark::balancer
