// A run's states from set-up to the end of its clean-up (lifecycle.h).
#include "container/lifecycle.h"

#include "util/log.h"

namespace portlark::container {

Lifecycle::Lifecycle(std::chrono::milliseconds closingBudget) : closingBudget_(closingBudget) {}

void Lifecycle::SetUpStarted() {
  std::lock_guard hold(lock_);
  setUpRunning_ = true;
}

// A failed set-up counts as done too, so that a waiting Stop() is released either way.
void Lifecycle::SetUpEnded(bool succeeded) {
  {
    std::lock_guard hold(lock_);
    setUpRunning_ = false;
    setUpDone_ = true;
    setUpComplete_ = succeeded;
  }
  setUpOver_.notify_all();
}

void Lifecycle::Pulling(docker::JsonStream* stream) {
  std::lock_guard hold(lock_);
  inFlight_ = stream;
  // Stop() cancels a stream registered before it; one registered after the stop began is cancelled
  // here. Both hold lock_, so no pull slips between them.
  if (stream && stopping_) stream->Cancel();
}

bool Lifecycle::Stopping() const {
  std::lock_guard hold(lock_);
  return stopping_;
}

// Called with lock_ held. The deadline is set once: a second stop does not extend the time left
// for closing.
void Lifecycle::beginStop() {
  stopping_ = true;
  if (!deadline_) deadline_ = std::chrono::steady_clock::now() + closingBudget_;
}

void Lifecycle::Stop(bool closing, const std::function<bool(bool setUpInProgress)>& cut) {
  std::unique_lock hold(lock_);
  beginStop();
  if (inFlight_) inFlight_->Cancel();
  const bool inProgress = setUpRunning_ && !setUpDone_;
  // Called with lock_ held, so set-up cannot be marked as ended between the check above and the
  // cut.
  const bool changing = cut(inProgress);
  if (inProgress) {
    // Sticky: a later stop that cuts nothing must not clear what an earlier one recorded.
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
  // The wait gives up lock_, which SetUpEnded() needs to get in. It returns at once when set-up
  // never started or is already over.
  setUpOver_.wait(hold, [&] { return setUpDone_ || !setUpRunning_; });
}

void Lifecycle::StopAfterSetUp() {
  std::lock_guard hold(lock_);
  beginStop();
}

void Lifecycle::CreateCut() {
  std::lock_guard hold(lock_);
  // During set-up, Stop() accounts for the cut itself through the result of its callback; only a
  // create cut after set-up is recorded and logged here.
  if (!setUpDone_) return;
  cutChange_ = true;
  util::Log("The run stopped while a balancer container was being made; it may be left on the Docker host "
            "until the next run.");
}

std::chrono::steady_clock::time_point Lifecycle::Deadline() const {
  std::lock_guard hold(lock_);
  // Valid only after Stop() or StopAfterSetUp() has begun the stop; before that there is no
  // deadline to read.
  return *deadline_;
}

bool Lifecycle::SetUpSucceeded() const {
  std::lock_guard hold(lock_);
  return setUpComplete_;
}

void Lifecycle::TornDown(bool complete) {
  std::lock_guard hold(lock_);
  complete_ = complete;
}

bool Lifecycle::Clean() const {
  std::lock_guard hold(lock_);
  // A complete tear-down is not enough: a request cut short may have left something it never
  // learned of.
  return complete_ && !cutChange_;
}

}  // namespace portlark::container
