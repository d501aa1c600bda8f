// The containers of a run's pool: attachments, looks, departures and their
// detaches (membership.h).
#include "container/membership.h"

#include "container/container.h"
#include "util/log.h"

namespace portlark::container {

Membership::Membership(Config config, Reconciler& pool) : config_(std::move(config)), pool_(pool) {}

Membership::~Membership() { Stop(); }

void Membership::AddMember(const std::string& id) { members_.insert(id); }

util::Status Membership::Attach(const std::string& id) {
  // Recorded first: an attach cut short by the stop, or by its deadline,
  // may still be carried out by the daemon, and the tear-down then detaches
  // it (one that is not attached is skipped there).
  {
    std::lock_guard hold(lock_);
    attached_.insert(id);
  }
  auto connected = config_.network.ConnectContainer(id);
  if (!connected && (docker::DaemonStatus(connected.error()) != 0 || docker::IsKeptPaused(connected.error()))) {
    std::lock_guard hold(lock_);
    attached_.erase(id);
  }
  return connected;
}

util::Result<bool> Membership::Join(const std::string& id) {
  auto attached = Attach(id);
  if (attached) return true;
  // Without the daemon's answer nothing is known of the container; a paused
  // one on Podman is left alone.
  if (docker::DaemonStatus(attached.error()) == 0 && !docker::IsKeptPaused(attached.error())) return attached.error();
  std::string name = id.substr(0, 12);
  if (auto inspect = config_.client->ContainerInspectById(id); inspect && !inspect->name.empty()) name = inspect->name;
  util::Log("Skipping container " + name + ": it cannot join network " + config_.network.Name() + ": " +
            attached.error().Message());
  std::lock_guard hold(lock_);
  skipped_.insert(id);
  return false;
}

std::optional<std::string> Membership::poolAddress(const std::string& id) {
  // A name or id run's set is known without asking.
  if (!config_.byLabel && !members_.count(id)) return std::nullopt;
  auto inspect = config_.client->ContainerInspectById(id);
  if (!inspect) {
    LogUnlessCancelled(inspect.error());
    return std::nullopt;
  }
  if (!isMember(id, *inspect)) return std::nullopt;
  // Attached as soon as it is a member, so that it can join the moment it
  // serves.
  if (!attachedTo(*inspect, config_.network)) {
    // One that could not join is tried again on its next event, but said once.
    if (auto attached = Attach(id); !attached) {
      if (docker::DaemonStatus(attached.error()) == 0 && !docker::IsKeptPaused(attached.error())) {
        LogUnlessCancelled(attached.error());
        return std::nullopt;
      }
      bool first;
      {
        std::lock_guard hold(lock_);
        first = skipped_.insert(id).second;
      }
      if (first) {
        util::Log("Skipping container " + (inspect->name.empty() ? id.substr(0, 12) : inspect->name) +
                  ": it cannot join network " + config_.network.Name() + ": " + attached.error().Message());
      }
      return std::nullopt;
    }
    {
      std::lock_guard hold(lock_);
      skipped_.erase(id);
    }
    inspect = config_.client->ContainerInspectById(id);
    if (!inspect) {
      LogUnlessCancelled(inspect.error());
      return std::nullopt;
    }
  }
  auto ip = ipOn(*inspect, config_.network);
  if (!ip) {
    LogUnlessCancelled(ip.error());
    return std::nullopt;
  }
  if (!Serves(*inspect)) return std::nullopt;
  std::lock_guard hold(lock_);
  if (draining_.count(id)) return std::nullopt;
  return *ip;
}

bool Membership::isMember(const std::string& id, const docker::ContainerInspect& inspect) const {
  return config_.byLabel ? LabelMatches(inspect.labels, config_.label) : members_.count(id) > 0;
}

void Membership::OnChange(const docker::Event& e, Change change) {
  const std::string& id = e.id;
  if (change == Change::kConsider) {
    {
      // One that was told to stop and did not: it serves again once it
      // starts or is unpaused.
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

bool Membership::isStopSignal(const std::string& id, int signal) {
  constexpr int kTerminate = 15;  // SIGTERM on Linux, where the engines run
  auto inspect = config_.client->ContainerInspectById(id);
  if (!inspect) {
    LogUnlessCancelled(inspect.error());
    return false;
  }
  auto stop = inspect->stopSignal.empty() ? std::optional<int>(kTerminate) : docker::SignalNumber(inspect->stopSignal);
  return stop && *stop == signal;
}

uint64_t Membership::decision(const std::string& id) {
  std::lock_guard hold(lock_);
  return ++decisions_[id];
}

void Membership::consider(const std::string& id) {
  // Only this thread queues work for a container, so a detach that is not
  // pending now does not start under this look.
  if (detaches_.Pending(id)) {
    queueRejoin(id);
    return;
  }
  const uint64_t counted = decision(id);
  decide(id, counted, poolAddress(id));
}

void Membership::queueRejoin(const std::string& id) {
  const uint64_t counted = decision(id);
  detaches_.Push(id, [this, id, counted] { rejoin(id, counted); });
}

void Membership::rejoin(const std::string& id, uint64_t decision) {
  if (config_.stopping()) return;
  {
    std::lock_guard hold(lock_);
    // A later event decides instead: a look of its own behind this one, or
    // a departure already told.
    if (decisions_[id] != decision) return;
  }
  decide(id, decision, poolAddress(id));
}

void Membership::decide(const std::string& id, uint64_t decision, const std::optional<std::string>& address) {
  // Checked and queued in one step: a departure decided meanwhile has
  // counted a decision of its own, and its removal goes out after this.
  std::lock_guard hold(lock_);
  if (decisions_[id] == decision) (void)pool_.Want(id, address);
}

void Membership::leave(const std::string& id, bool detach) {
  // Counted before it is told, so that a look deciding meanwhile either goes
  // out first or not at all.
  (void)decision(id);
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

void Membership::detachStopped(const std::string& id, uint64_t starts) {
  if (config_.stopping()) return;
  {
    std::lock_guard hold(lock_);
    // It started again since its death, and may be back in the pool.
    if (starts_[id] != starts) return;
  }
  auto detached = config_.network.DisconnectContainer(id);
  if (detached || docker::IsNotFound(detached.error()) || docker::IsNotConnected(detached.error())) {
    std::lock_guard hold(lock_);
    attached_.erase(id);
  } else {
    LogUnlessCancelled(detached.error());
  }
}

std::optional<Membership::Look> Membership::LookAt(const std::vector<std::string>& ids) {
  Look look;
  for (const auto& id : ids) {
    if (config_.stopping()) return std::nullopt;
    // One whose detach is on its way is looked at behind it (as an event
    // of its own would be); until then it stays as the balancer was told.
    if (detaches_.Pending(id)) {
      queueRejoin(id);
      look.asTold.insert(id);
      continue;
    }
    if (auto ip = poolAddress(id)) look.want[id] = *ip;
  }
  return look;
}

void Membership::Reconcile(Look look, std::chrono::steady_clock::time_point retryUntil) {
  // With the re-joins' decisions held off, so that none is undone by a look
  // taken before it.
  std::lock_guard hold(lock_);
  if (!look.asTold.empty()) {
    const auto told = pool_.Told();
    for (const auto& id : look.asTold) {
      if (auto found = told.find(id); found != told.end()) look.want[id] = found->second;
    }
  }
  pool_.Reconcile(look.want, retryUntil);
}

std::vector<std::string> Membership::Attached() const {
  std::lock_guard hold(lock_);
  return {attached_.begin(), attached_.end()};
}

void Membership::Stop() { detaches_.Stop(); }

}  // namespace portlark::container
