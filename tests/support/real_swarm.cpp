/*
 * Makes a single-node swarm of the daemon and undoes it, all through docker commands. Init() asks
 * SwarmState() first and refuses unless the answer is "inactive". Leave(), which the destructor
 * runs too, undoes only what made_ and gatewayBridgeBefore_ say was not there before.
 */
#include "support/real_swarm.h"

#include "support/real_engine.h"

#include <iostream>

namespace portlark::testing {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

util::Result<std::string> SwarmState() {
  auto r = RunDocker({"info", "--format", "{{.Swarm.LocalNodeState}}"});
  if (r.status != 0) return util::Error("docker info: " + trimmed(r.err));
  return trimmed(r.out);
}

SingleNodeSwarm::~SingleNodeSwarm() { Leave(); }

util::Status SingleNodeSwarm::Init() {
  auto state = SwarmState();
  if (!state) return state.error();
  if (*state != "inactive") return util::Error("the daemon is in a swarm already (" + *state + "), not the test's");
  // Asked before the init, which can create this network itself. A failed inspect counts as
  // absent.
  gatewayBridgeBefore_ = RunDocker({"network", "inspect", "docker_gwbridge"}).status == 0;
  auto r = RunDocker({"swarm", "init", "--advertise-addr", "127.0.0.1"}, std::chrono::seconds(60));
  if (r.status != 0) return util::Error("docker swarm init: " + trimmed(r.err));
  made_ = true;
  return {};
}

void SingleNodeSwarm::Leave() {
  if (!made_) return;
  // Cleared before the command runs, so a leave that fails is reported once and not tried again by
  // the destructor.
  made_ = false;
  auto r = RunDocker({"swarm", "leave", "--force"}, std::chrono::seconds(60));
  if (r.status != 0) std::cerr << "docker swarm leave --force: " << trimmed(r.err) << "\n";
  // The bridge that the swarm made for its containers' way out stays after
  // it; gone, the daemon is as it was.
  if (!gatewayBridgeBefore_) (void)RunDocker({"network", "rm", "docker_gwbridge"});
}

}  // namespace portlark::testing
