// The side of the pool that the update service works on: every change it
// accepts goes here, and it reads back what the pool holds to show it. The
// pool answers (endpoint_pool.h); the service knows nothing else of it.
#pragma once

#include "pool/endpoint.h"
#include "pool/endpoint_health.h"

#include <string_view>

namespace portlark::balancer {

class EndpointSink {
 public:
  // Applies one change; it holds for every pick that starts after the call
  // returns. An endpoint sent again under its id replaces the one listed.
  // Any thread.
  virtual void AddEndpoint(const Endpoint& ep) = 0;
  virtual void DeleteEndpoint(std::string_view id) = 0;
  // The list now; O(1), and unchanged by later changes. Any thread.
  virtual Endpoints Snapshot() = 0;
  // What is known of failing endpoints (which are set aside). Any thread.
  virtual EndpointHealth& Health() = 0;

 protected:
  ~EndpointSink() = default;
};

}  // namespace portlark::balancer
