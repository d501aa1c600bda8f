// The clean-up of a container-mode run: what undoes what it made.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace portlark::container {

// The actions that undo what a run made, in the order they were pushed.
// Run() runs them once, whoever asks first; a caller that asks while they
// run waits until they are done; later calls return at once. Thread-safe.
class CleanupStack {
 public:
  // Appends an action. One pushed while Run() is going is not run.
  void Push(std::function<void()> action);
  // Runs every action pushed so far, once, in order. An action reports
  // nothing, so a failing one does not stop the next.
  void Run();

 private:
  std::mutex lock_;
  std::condition_variable finished_;
  std::vector<std::function<void()>> actions_;  // guarded by lock_
  enum class State { kIdle, kRunning, kDone } state_ = State::kIdle;  // guarded by lock_
};

}  // namespace portlark::container
