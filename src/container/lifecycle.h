// Where a container-mode run is between its set-up and the end of its
// clean-up: whether set-up runs, is over and succeeded; whether the run is
// stopping and by when its clean-up must end; whether a request cut short
// may have left something on the Docker host; and whether the clean-up
// left anything. Set-up's thread, the trap's thread (the stop), the
// reconciling thread and the clean-up read and change it; every operation
// may be called from any of them.
#pragma once

#include "docker/client.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace portlark::container {

class Lifecycle {
 public:
  // The clean-up ends `closingBudget` after the stop began.
  explicit Lifecycle(std::chrono::milliseconds closingBudget);

  // Set-up began; it ended, successfully or not. Set-up's thread.
  void SetUpStarted();
  void SetUpEnded(bool succeeded);
  // The pull set-up reads now (nullptr: none); the stop abandons it, and
  // one that begins once the run is stopping is abandoned at once.
  void Pulling(docker::JsonStream* stream);

  // Whether the stop has begun.
  bool Stopping() const;
  // Begins the stop: the deadline is set, a pull is abandoned, and `cut`
  // runs with set-up held at its next step and told whether set-up is
  // still in progress; it cuts what is in flight and gives whether a
  // request that makes something was among it. That is said: as a
  // "Cleanup ran out of time: …" line when `closing` (the system ends the
  // process soon), else only when something may be left. Then waits until
  // set-up is over. The trap's thread.
  void Stop(bool closing, const std::function<bool(bool setUpInProgress)>& cut);
  // Begins the stop without a trap (the fatal path after a failed set-up):
  // the deadline is set unless the stop set it.
  void StopAfterSetUp();
  // A balancer container's create that the stop cut short, with nothing
  // recorded of it: the daemon may make it all the same. Said once set-up
  // is over (the stop says so itself for set-up's request).
  void CreateCut();

  // The clean-up's deadline; the stop has begun.
  std::chrono::steady_clock::time_point Deadline() const;
  // Whether set-up got as far as the "Forwarding" line.
  bool SetUpSucceeded() const;
  // What the clean-up found: nothing left (`complete`), or something.
  void TornDown(bool complete);
  // True when nothing of the run is left: the clean-up left nothing, and no
  // request cut short may have made something.
  bool Clean() const;

 private:
  // Sets the deadline once, at the first stop; lock_ held.
  void beginStop();

  const std::chrono::milliseconds closingBudget_;
  mutable std::mutex lock_;
  std::condition_variable setUpOver_;
  bool stopping_ = false;       // guarded by lock_
  bool setUpRunning_ = false;   // guarded by lock_
  bool setUpDone_ = false;      // guarded by lock_; SetUp() finished (or never will run again)
  bool setUpComplete_ = false;  // guarded by lock_; it succeeded
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // guarded by lock_; set by the stop
  bool cutChange_ = false;  // guarded by lock_; a request cut short by the stop may have made something
  bool complete_ = true;    // guarded by lock_; the clean-up left nothing
  docker::JsonStream* inFlight_ = nullptr;  // guarded by lock_; a pull to abandon at the stop
};

}  // namespace portlark::container
