// The pool of a container-mode run: the members' events and re-syncs
// brought to the membership, a service run's task listings, and the
// balancer container's revival on either path (run.h).
#include "container/run.h"

#include "container/container.h"
#include "container/run_owner.h"
#include "docker/client.h"
#include "swarm/selection.h"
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

std::optional<container::Pool> ContainerRun::listTasks() {
  auto tasks = client_->TaskList(service_->id);
  // Removed (docker service rm): the engine lists no tasks of a service it
  // no longer has, and they are going away.
  if (!tasks && docker::IsNotFound(tasks.error())) {
    if (!serviceGone_) util::Log("Service " + service_->name + " was removed; its tasks leave the pool.");
    serviceGone_ = true;
    return container::Pool{};
  }
  if (!tasks) {
    // A manager that restarts fails every list until it is back; the pool
    // stays as the last list had it meanwhile.
    if (!listFailing_ && !docker::IsCancelled(tasks.error())) {
      util::Log("Cannot list the tasks of service " + service_->name + ": " + tasks.error().Message() +
                " The pool stays as it is until a list succeeds.");
      listFailing_ = true;
    }
    return std::nullopt;
  }
  if (listFailing_) {
    util::Log("Listing the tasks of service " + service_->name + " again.");
    listFailing_ = false;
  }
  auto pool = swarm::PoolOf(*tasks, network_->ID());
  size_t running = 0;
  for (const auto& t : *tasks) running += t.desiredState == "running" && t.state == "running";
  const size_t off = running - pool.size();
  // The service left the network (docker service update --network-rm), or
  // the network is gone: its tasks cannot be reached from the balancer.
  if (off > 0 && offNetwork_ == 0) {
    util::Log(std::to_string(off) + " running task(s) of service " + service_->name + " are not on network " +
              network_->Name() + ", which the balancer container is on: they are left out of the pool.");
  }
  offNetwork_ = off;
  return pool;
}

void ContainerRun::relist() {
  if (stopRequested()) return;
  auto want = listTasks();
  if (!want || stopRequested()) return;
  const auto retryUntil = revive(*want);
  pool_.Reconcile(*want, retryUntil);
}

}  // namespace portlark::container
