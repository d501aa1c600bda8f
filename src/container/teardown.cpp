// The end of a container-mode run: the stop cuts what is in flight, and
// the clean-up stack's one action takes down what the run made by the
// deadline (quick_teardown.h).
#include "container/run.h"

#include "container/quick_teardown.h"

#include <set>

namespace portlark::container {

bool ContainerRun::Interrupt(bool closing) {
  state_.Stop(closing, [&](bool setUpInProgress) {
    // Whatever set-up, the monitor and the senders wait for is cut at once:
    // a daemon that does not answer would otherwise hold the clean-up for a
    // request's whole deadline.
    const bool changing = setUpInProgress && requests_->ChangeInFlight();
    requests_->Cancel();
    std::lock_guard hold(updatesLock_);
    if (updates_) updates_->Stop();
    return changing;
  });
  return CleanUp();
}

bool ContainerRun::CleanUp() {
  state_.StopAfterSetUp();
  // Nothing may attach or tell while the run is taken down.
  requests_->Cancel();
  if (monitor_) monitor_->Stop();
  if (follower_) follower_->Stop();
  if (updates_) updates_->Stop();
  pool_.Stop();
  // A detach left undone is the tear-down's: the container is still recorded.
  if (members_) members_->Stop();
  cleanup_.Run();
  return state_.Clean();
}

void ContainerRun::tearDown() {
  TearDownTargets targets;
  targets.networkId = network_->ID();
  targets.networkName = network_->Name();
  targets.networkIsTheUsers = bySwarm_;
  const auto made = balancers_ ? balancers_->All() : std::vector<BalancerContainers::Made>();
  std::set<std::string> ours;
  // A run that got going keeps its killed balancer container, as the
  // operator may look at it; one that never did leaves nothing.
  const bool keep = state_.SetUpSucceeded();
  for (const auto& b : made) {
    ours.insert(b.id);
    targets.balancers.push_back({b.id, keep && b.started});
  }
  for (const auto& id : members_->Attached()) {
    if (!ours.count(id)) targets.containers.push_back(id);
  }
  auto report = QuickTearDown(cleanupClient_, targets, state_.Deadline(), kClosingStageReserve);
  state_.TornDown(report.complete);
}

}  // namespace portlark::container
