// The balancer containers of a run and their revival (balancer_containers.h).
#include "container/balancer_containers.h"

#include "container/container.h"
#include "util/log.h"
#include "util/util.h"

namespace portlark::container {

BalancerContainers::BalancerContainers(std::shared_ptr<docker::Client> client, Launcher::Config config, Hooks hooks,
                                       Reconciler& pool, UpdateClient& updates)
    : client_(client),
      hooks_(std::move(hooks)),
      pool_(pool),
      updates_(updates),
      launcher_(std::move(client), std::move(config),
                Launcher::Steps{[this](const std::string& id, const Pool& destinations) {
                                  std::lock_guard hold(lock_);
                                  made_.push_back(Balancer{id, false, destinations});
                                },
                                [this](const std::string& id) { return hooks_.attach(id); },
                                [this](const std::string& id) {
                                  std::lock_guard hold(lock_);
                                  for (auto& b : made_) {
                                    if (b.id == id) b.started = true;
                                  }
                                }}) {}

util::Result<std::string> BalancerContainers::Launch(
    util::Int updatePort, const std::vector<std::pair<std::string, std::string>>& destinations) {
  size_t made;
  {
    std::lock_guard hold(lock_);
    made = made_.size();
  }
  auto id = launcher_.Launch(updatePort, destinations);
  if (!id && docker::IsCancelled(id.error())) {
    bool created;
    {
      std::lock_guard hold(lock_);
      created = made_.size() != made;
    }
    // One that was created is recorded, and the tear-down takes it.
    if (!created) hooks_.createCut();
  }
  return id;
}

bool BalancerContainers::Revive(const Pool& want, bool sayStopped) {
  Balancer current;
  {
    std::lock_guard hold(lock_);
    current = made_.back();
  }
  auto inspect = client_->ContainerInspectById(current.id);
  // A look that failed says nothing of the balancer container: another one
  // is made only when the daemon says this one is gone, never on a hiccup
  // (a service run looks twice a second).
  if (!inspect && !docker::IsNotFound(inspect.error())) {
    if (!unseen_) LogUnlessCancelled(inspect.error());
    unseen_ = !docker::IsCancelled(inspect.error());
    return false;
  }
  unseen_ = false;
  if (inspect && inspect->running) return false;
  if (sayStopped) util::Log("The balancer container " + current.id.substr(0, 12) + " stopped; starting it again.");
  if (inspect) {
    auto started = client_->ContainerStart(current.id);
    if (started) {
      // It starts again from its command line.
      pool_.Restarted(current.destinations);
      return true;
    }
    LogUnlessCancelled(started.error());
  } else {
    LogUnlessCancelled(inspect.error());
  }
  // Its ports cannot be had again, or it is gone: another takes its place.
  auto port = util::RandomPort();
  if (!port) {
    LogUnlessCancelled(port.error());
    return false;
  }
  auto id = Launch(*port, {want.begin(), want.end()});
  if (!id) {
    LogUnlessCancelled(id.error());
    return false;
  }
  updates_.SetPort(*port);
  pool_.Restarted(want);
  return true;
}

std::string BalancerContainers::Current() const {
  std::lock_guard hold(lock_);
  return made_.empty() ? std::string() : made_.back().id;
}

std::vector<BalancerContainers::Made> BalancerContainers::All() const {
  std::lock_guard hold(lock_);
  std::vector<Made> all;
  for (const auto& b : made_) all.push_back({b.id, b.started});
  return all;
}

}  // namespace portlark::container
