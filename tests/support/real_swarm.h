// A single-node Docker Swarm made of the test daemon for the tests that need
// one, and left again when they are done: `docker swarm init` with the
// loopback address as the one to advertise (a single node needs no other,
// and its overlay networks need no ports opened between hosts). A daemon
// already in a swarm is someone else's: it is neither joined nor left.
// Linux only, like real_engine.h.
#pragma once

#include "util/result.h"

#include <string>

namespace portlark::testing {

// "inactive", "active", ... as `docker info` says; an error when it cannot
// be asked.
util::Result<std::string> SwarmState();

class SingleNodeSwarm {
 public:
  SingleNodeSwarm() = default;
  ~SingleNodeSwarm();  // Leave()
  SingleNodeSwarm(const SingleNodeSwarm&) = delete;
  SingleNodeSwarm& operator=(const SingleNodeSwarm&) = delete;

  // Makes the daemon a single-node swarm's manager. Fails when it is in a
  // swarm already, with why.
  util::Status Init();
  // `docker swarm leave --force` when Init() made the swarm (its services go
  // with it), and the swarm's docker_gwbridge network removed when Init()
  // made that too. Idempotent.
  void Leave();

 private:
  bool made_ = false;
  bool gatewayBridgeBefore_ = false;  // docker_gwbridge was there before Init()
};

}  // namespace portlark::testing
