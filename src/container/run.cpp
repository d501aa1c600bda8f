// The pool of a container-mode run: the members' events, re-syncs and
// task listings brought to the reconciler, and the balancer container's
// revival (run.h).
#include "container/run.h"

#include "container/container.h"
#include "container/run_owner.h"
#include "docker/client.h"
#include "swarm/selection.h"
#include "util/log.h"
#include "util/util.h"

namespace portlark::container {
namespace {

// The monitor's failures, but for its requests cut short by the stop: the
// run is ending and they say nothing new.
void logFailure(const util::Error& error) {
  if (!docker::IsCancelled(error)) util::Log(error.Message());
}

}  // namespace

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
  detaches_.Stop();
}

bool ContainerRun::stopRequested() {
  std::lock_guard hold(lock_);
  return stopping_;
}

util::Status ContainerRun::interrupted() const { return util::Error("interrupted"); }

std::optional<std::string> ContainerRun::poolAddress(const std::string& id) {
  // A name or id run's set is known without asking.
  if (!byLabel_ && !members_.count(id)) return std::nullopt;
  auto inspect = client_->ContainerInspectById(id);
  if (!inspect) {
    logFailure(inspect.error());
    return std::nullopt;
  }
  if (!isMember(id, *inspect)) return std::nullopt;
  auto skipped = [&] {
    std::lock_guard hold(lock_);
    return skipped_.insert(id).second;
  };
  // Attached as soon as it is a member, so that it can join the moment it
  // serves.
  if (!attachedTo(*inspect, *network_)) {
    // One that could not join is tried again on its next event, but said once.
    if (auto attached = attach(id); !attached) {
      if (docker::DaemonStatus(attached.error()) == 0 && !docker::IsKeptPaused(attached.error())) {
        logFailure(attached.error());
      } else if (skipped()) {
        util::Log("Skipping container " + (inspect->name.empty() ? id.substr(0, 12) : inspect->name) +
                  ": it cannot join network " + network_->Name() + ": " + attached.error().Message());
      }
      return std::nullopt;
    }
    {
      std::lock_guard hold(lock_);
      skipped_.erase(id);
    }
    inspect = client_->ContainerInspectById(id);
    if (!inspect) {
      logFailure(inspect.error());
      return std::nullopt;
    }
  }
  auto ip = ipOn(*inspect, *network_);
  if (!ip) {
    logFailure(ip.error());
    return std::nullopt;
  }
  if (!Serves(*inspect)) return std::nullopt;
  std::lock_guard hold(lock_);
  if (draining_.count(id)) return std::nullopt;
  return *ip;
}

bool ContainerRun::isMember(const std::string& id, const docker::ContainerInspect& inspect) const {
  return byLabel_ ? LabelMatches(inspect.labels, conf_.FilterValue) : members_.count(id) > 0;
}

void ContainerRun::onChange(const docker::Event& e, Change change) {
  if (stopRequested()) return;
  const std::string& id = e.id;
  std::string balancerId;
  {
    std::lock_guard hold(lock_);
    if (!balancers_.empty()) balancerId = balancers_.back().id;
  }
  if (id == balancerId) {
    // Its own events: when it stops (docker kill, an out-of-memory kill, a
    // daemon that stopped it) every connection is refused until it runs
    // again.
    if (change == Change::kStopped || change == Change::kGone) {
      util::Log("The balancer container " + id.substr(0, 12) + " stopped; starting it again.");
      resync();
    }
    return;
  }
  if (change == Change::kConsider) {
    // One that was told to stop and did not: it serves again once it
    // starts or is unpaused.
    {
      std::lock_guard hold(lock_);
      if (e.action == docker::EventAction::kStart || e.action == docker::EventAction::kUnpause) draining_.erase(id);
      if (e.action == docker::EventAction::kStart) ++starts_[id];
    }
    // A health report may be the one that says it no longer serves.
    consider(id);
    return;
  }
  if (change == Change::kSignalled) {
    // A stop sends the stop signal and waits out the grace period before the
    // container dies: no new connection should go to it meanwhile. Another
    // signal (a reload's SIGHUP) changes nothing.
    if (pool_.Holds(id) && e.signal && isStopSignal(id, *e.signal)) {
      {
        std::lock_guard hold(lock_);
        draining_.insert(id);
      }
      leave(id, false);
    }
    return;
  }
  {
    std::lock_guard hold(lock_);
    draining_.erase(id);
    if (change == Change::kGone) attached_.erase(id);
  }
  leave(id, change == Change::kStopped);
}

void ContainerRun::consider(const std::string& id) {
  uint64_t decision;
  {
    std::lock_guard hold(lock_);
    decision = ++decisions_[id];
  }
  // Its detach is queued or on its way: an inspect now could see it still
  // attached just before the detach lands, and put a container that is off
  // the network in the pool. Behind the detach it sees what the daemon did.
  if (detaches_.Pending(id)) {
    detaches_.Push(id, [this, id, decision] { rejoin(id, decision); });
    return;
  }
  decide(id, decision, poolAddress(id));
}

void ContainerRun::rejoin(const std::string& id, uint64_t decision) {
  {
    std::lock_guard hold(lock_);
    // A later event decides instead (a consideration of its own behind this
    // one, or a departure already told).
    if (stopping_ || decisions_[id] != decision) return;
  }
  decide(id, decision, poolAddress(id));
}

void ContainerRun::decide(const std::string& id, uint64_t decision, const std::optional<std::string>& address) {
  // Checked and queued in one step: a departure decided meanwhile has
  // counted a decision of its own, and its removal goes out after this.
  std::lock_guard hold(lock_);
  if (decisions_[id] == decision) (void)pool_.Want(id, address);
}

bool ContainerRun::isStopSignal(const std::string& id, int signal) {
  constexpr int kTerminate = 15;  // SIGTERM on Linux, where the engines run
  auto inspect = client_->ContainerInspectById(id);
  if (!inspect) {
    logFailure(inspect.error());
    return false;
  }
  auto stop = inspect->stopSignal.empty() ? std::optional<int>(kTerminate) : docker::SignalNumber(inspect->stopSignal);
  return stop && *stop == signal;
}

void ContainerRun::leave(const std::string& id, bool detach) {
  {
    // Counted before it is told, so that a re-join deciding meanwhile either
    // goes out first or not at all.
    std::lock_guard hold(lock_);
    ++decisions_[id];
  }
  // Whatever the daemon says to a detach, the balancer must stop sending there.
  (void)pool_.Want(id, std::nullopt);
  if (!detach) return;
  uint64_t starts;
  {
    std::lock_guard hold(lock_);
    if (!attached_.count(id)) return;
    starts = starts_[id];
  }
  detaches_.Push(id, [this, id, starts] { detachStopped(id, starts); });
}

void ContainerRun::detachStopped(const std::string& id, uint64_t starts) {
  {
    std::lock_guard hold(lock_);
    // It started again since its death, and may be back in the pool.
    if (stopping_ || starts_[id] != starts) return;
  }
  auto detached = network_->DisconnectContainer(id);
  if (detached || docker::IsNotFound(detached.error()) || docker::IsNotConnected(detached.error())) {
    std::lock_guard hold(lock_);
    attached_.erase(id);
  } else {
    logFailure(detached.error());
  }
}

void ContainerRun::resync() {
  if (stopRequested()) return;
  std::vector<std::string> ids(members_.begin(), members_.end());
  if (byLabel_) {
    auto listed = client_->ContainerList(conf_.Filter, conf_.FilterValue);
    if (!listed) {
      logFailure(listed.error());
      return;
    }
    ids = std::move(*listed);
  }
  container::Pool want;
  std::set<std::string> queued;
  for (const auto& id : ids) {
    if (stopRequested()) return;
    // One whose detach is on its way is looked at behind it (as an event
    // of its own would be); until then it stays as the balancer was told.
    if (detaches_.Pending(id)) {
      uint64_t decision;
      {
        std::lock_guard hold(lock_);
        decision = ++decisions_[id];
      }
      detaches_.Push(id, [this, id, decision] { rejoin(id, decision); });
      queued.insert(id);
      continue;
    }
    if (auto ip = poolAddress(id)) want[id] = *ip;
  }
  reconcile(want, queued);
}

void ContainerRun::reconcile(container::Pool want, const std::set<std::string>& asTold) {
  std::chrono::steady_clock::time_point retryUntil{};
  if (reviveBalancer(want)) retryUntil = std::chrono::steady_clock::now() + kBalancerStartGrace;
  // With the re-joins' decisions held off, so that none is undone by a
  // look taken before it.
  std::lock_guard hold(lock_);
  if (!asTold.empty()) {
    const auto told = pool_.Told();
    for (const auto& id : asTold) {
      if (auto found = told.find(id); found != told.end()) want[id] = found->second;
    }
  }
  pool_.Reconcile(want, retryUntil);
}

std::optional<container::Pool> ContainerRun::listTasks() {
  auto tasks = client_->TaskList(service_->id);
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
  reconcile(*want);
}

bool ContainerRun::reviveBalancer(const container::Pool& want) {
  Balancer current;
  {
    std::lock_guard hold(lock_);
    current = balancers_.back();
  }
  auto inspect = client_->ContainerInspectById(current.id);
  // A look that failed says nothing of the balancer container: another one
  // is made only when the daemon says this one is gone, never on a hiccup
  // (a service run looks twice a second).
  if (!inspect && !docker::IsNotFound(inspect.error())) {
    if (!balancerUnseen_) logFailure(inspect.error());
    balancerUnseen_ = !docker::IsCancelled(inspect.error());
    return false;
  }
  balancerUnseen_ = false;
  if (inspect && inspect->running) return false;
  // Container mode says so at the container's own event; a service run
  // follows no container events.
  if (bySwarm_) util::Log("The balancer container " + current.id.substr(0, 12) + " stopped; starting it again.");
  if (inspect) {
    auto started = client_->ContainerStart(current.id);
    if (started) {
      // It starts again from its command line.
      pool_.Restarted(current.destinations);
      return true;
    }
    logFailure(started.error());
  } else {
    logFailure(inspect.error());
  }
  // Its ports cannot be had again, or it is gone: another takes its place.
  auto port = util::RandomPort();
  if (!port) {
    logFailure(port.error());
    return false;
  }
  auto id = launchBalancer(*port, {want.begin(), want.end()});
  if (!id) {
    logFailure(id.error());
    return false;
  }
  updates_->SetPort(*port);
  pool_.Restarted(want);
  return true;
}

util::Result<std::string> ContainerRun::launchBalancer(
    util::Int updatePort, const std::vector<std::pair<std::string, std::string>>& destinations) {
  size_t made;
  {
    std::lock_guard hold(lock_);
    made = balancers_.size();
  }
  auto id = launcher_->Launch(updatePort, destinations);
  if (!id && docker::IsCancelled(id.error())) {
    // A create cut short: the daemon may make it all the same; its
    // identifier never comes. The stop says so itself for set-up's request.
    std::lock_guard hold(lock_);
    if (setUpDone_ && balancers_.size() == made) {
      cutChange_ = true;
      util::Log("The run stopped while a balancer container was being made; it may be left on the Docker host "
                "until the next run.");
    }
  }
  return id;
}

}  // namespace portlark::container
