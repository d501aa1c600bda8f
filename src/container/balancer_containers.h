// The balancer containers a run made: the one that set-up launched, and
// those made in its place when it could not start again. It keeps which
// exists and which was started (for the tear-down), and revives the
// current one when it stopped: started again when it can be, else
// replaced by a new one forwarding to the pool wanted then.
#pragma once

#include "container/launcher.h"
#include "container/reconciler.h"
#include "container/update_client.h"
#include "docker/client.h"
#include "util/int.h"
#include "util/result.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace portlark::container {

class BalancerContainers {
 public:
  // The run's side.
  struct Hooks {
    // Attaches a new balancer container to the run's network, recording it
    // for the tear-down; the failure ends its launch.
    std::function<util::Status(const std::string& id)> attach;
    // A create that the run's stop cut short: the daemon may make the
    // container all the same, and its identifier never comes.
    std::function<void()> createCut;
  };
  // One container made, as the tear-down needs it.
  struct Made {
    std::string id;
    bool started = false;
  };

  // Each container is made from `config`; `pool` is told what a started
  // or new one holds from its command line, and `updates` is moved to a
  // new one's update port. Both outlive this.
  BalancerContainers(std::shared_ptr<docker::Client> client, Launcher::Config config, Hooks hooks, Reconciler& pool,
                     UpdateClient& updates);

  // Creates, attaches and starts a balancer container forwarding to
  // `destinations` whose update port is published on `updatePort`: its id,
  // or the first step's failure, unchanged (Launcher::Launch). Set-up's
  // thread, or the reconciling thread within Revive().
  util::Result<std::string> Launch(util::Int updatePort,
                                   const std::vector<std::pair<std::string, std::string>>& destinations);
  // Starts the current balancer container again when it stopped (the
  // daemon restarted, a docker kill), or makes a new one forwarding to
  // `want` when it cannot start or is gone; true when it did, and the pool
  // knows what the new start holds. A look at it that fails changes nothing
  // (said once). `sayStopped`: log that it stopped, for a run that follows
  // no container events. The reconciling thread (the monitor's, or a
  // service run's list thread), after the first Launch() succeeded.
  bool Revive(const Pool& want, bool sayStopped);

  // The current balancer container's id; empty before the first. Any thread.
  std::string Current() const;
  // Every balancer container made, the current one last. Any thread.
  std::vector<Made> All() const;

 private:
  struct Balancer {
    std::string id;
    bool started = false;
    Pool destinations;  // what its command line told it
  };

  const std::shared_ptr<docker::Client> client_;
  const Hooks hooks_;
  Reconciler& pool_;
  UpdateClient& updates_;
  const Launcher launcher_;
  bool unseen_ = false;  // the reconciling thread only: the last look at the current one failed (said once)

  mutable std::mutex lock_;
  std::vector<Balancer> made_;  // guarded by lock_; the current one last
};

}  // namespace portlark::container
