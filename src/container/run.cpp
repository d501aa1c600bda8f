// The pool of a container-mode run: the members' events and re-syncs
// brought to the membership, a service run's lists of its tasks, and the
// balancer container's revival on either path (run.h).
#include "container/run.h"

#include "container/container.h"
#include "container/run_owner.h"
#include "docker/client.h"
#include "util/log.h"

namespace portlark::container {

ContainerRun::ContainerRun(Settings settings)
    : conf_(std::move(settings)),
      byLabel_(conf_.Filter == "label"),
      bySwarm_(conf_.Filter == "service"),
      labels_(RunLabels(ThisRun())),
      pool_(conf_.ContainerPort, [this](const balancer::Message& update, std::chrono::steady_clock::time_point until) {
        (void)updates_->Send(update, until);
      }) {}

ContainerRun::~ContainerRun() {
  if (monitor_) monitor_->Stop();
  if (follower_) follower_->Stop();
  pool_.Stop();
  if (members_) members_->Stop();
}

bool ContainerRun::stopRequested() const { return state_.Stopping(); }

util::Status ContainerRun::interrupted() const { return util::Error("interrupted"); }

void ContainerRun::onChange(const docker::Event& e, Change change) {
  if (stopRequested()) return;
  if (e.id == balancers_->Current()) {
    // Its own events: when it stops (docker kill, an out-of-memory kill, a
    // daemon that stopped it) every connection is refused until it runs
    // again.
    if (change == Change::kStopped || change == Change::kGone) {
      util::Log("The balancer container " + e.id.substr(0, 12) + " stopped; starting it again.");
      resync();
    }
    return;
  }
  members_->OnChange(e, change);
}

void ContainerRun::resync() {
  if (stopRequested()) return;
  const auto& fixed = members_->Members();
  std::vector<std::string> ids(fixed.begin(), fixed.end());
  if (byLabel_) {
    auto listed = client_->ContainerList(conf_.Filter, conf_.FilterValue);
    if (!listed) {
      LogUnlessCancelled(listed.error());
      return;
    }
    ids = std::move(*listed);
  }
  auto look = members_->LookAt(ids);
  if (!look) return;
  const auto retryUntil = revive(look->want);
  members_->Reconcile(std::move(*look), retryUntil);
}

std::chrono::steady_clock::time_point ContainerRun::revive(const container::Pool& want) {
  // Container mode says so at the container's own event; a service run
  // follows no container events.
  if (!balancers_->Revive(want, bySwarm_)) return {};
  return std::chrono::steady_clock::now() + kBalancerStartGrace;
}

void ContainerRun::relist() {
  if (stopRequested()) return;
  auto want = service_->List();
  if (!want || stopRequested()) return;
  const auto retryUntil = revive(*want);
  pool_.Reconcile(*want, retryUntil);
}

}  // namespace portlark::container
