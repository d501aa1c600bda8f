// The end of a container-mode run: the stop cuts what is in flight, and
// the clean-up stack's one action takes down what the run made by the
// deadline (quick_teardown.h).
#include "container/run.h"

#include "container/quick_teardown.h"
#include "util/log.h"

namespace portlark::container {

bool ContainerRun::Interrupt(bool closing) {
  {
    std::unique_lock hold(lock_);
    stopping_ = true;
    if (!deadline_) deadline_ = std::chrono::steady_clock::now() + kClosingBudget;
    if (inFlight_) inFlight_->Cancel();
    // Whatever set-up, the monitor and the senders wait for is cut at once:
    // a daemon that does not answer would otherwise hold the clean-up for a
    // request's whole deadline.
    if (setUpRunning_ && !setUpDone_) {
      const bool changing = requests_->ChangeInFlight();
      cutChange_ = cutChange_ || changing;
      if (closing) {
        util::Log(changing ? "Cleanup ran out of time: the request that set-up was waiting for was cut short; "
                             "what it was making may be left on the Docker host."
                           : "Cleanup ran out of time: the request that set-up was waiting for was cut short.");
      } else if (changing) {
        util::Log("Interrupted: the request that set-up was waiting for was cut short; what it was making may be "
                  "left on the Docker host until the next run.");
      }
    }
    requests_->Cancel();
    if (updates_) updates_->Stop();
    setUpOver_.wait(hold, [&] { return setUpDone_ || !setUpRunning_; });
  }
  return CleanUp();
}

bool ContainerRun::CleanUp() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
    if (!deadline_) deadline_ = std::chrono::steady_clock::now() + kClosingBudget;
  }
  // Nothing may attach or tell while the run is taken down.
  requests_->Cancel();
  if (monitor_) monitor_->Stop();
  if (follower_) follower_->Stop();
  if (updates_) updates_->Stop();
  pool_.Stop();
  // A detach left undone is the tear-down's: the container is still recorded.
  detaches_.Stop();
  cleanup_.Run();
  std::lock_guard hold(lock_);
  return complete_ && !cutChange_;
}

void ContainerRun::tearDown() {
  TearDownTargets targets;
  targets.networkId = network_->ID();
  targets.networkName = network_->Name();
  targets.networkIsTheUsers = bySwarm_;
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard hold(lock_);
    deadline = *deadline_;
    std::set<std::string> ours;
    for (const auto& b : balancers_) {
      ours.insert(b.id);
      // A run that got going keeps its killed balancer container, as the
      // operator may look at it; one that never did leaves nothing.
      targets.balancers.push_back({b.id, setUpComplete_ && b.started});
    }
    for (const auto& id : attached_) {
      if (!ours.count(id)) targets.containers.push_back(id);
    }
  }
  auto report = QuickTearDown(cleanupClient_, targets, deadline, kClosingStageReserve);
  std::lock_guard hold(lock_);
  complete_ = report.complete;
}

}  // namespace portlark::container
