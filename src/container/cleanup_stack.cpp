/*
 * Runs the pushed actions once: the first Run() moves state_ from kIdle through kRunning to kDone,
 * and a concurrent caller sleeps on finished_ until kDone.
 */
#include "container/cleanup_stack.h"

namespace portlark::container {

void CleanupStack::Push(std::function<void()> action) {
  std::lock_guard hold(lock_);
  if (state_ == State::kIdle) actions_.push_back(std::move(action));
}

void CleanupStack::Run() {
  std::vector<std::function<void()>> actions;
  {
    std::unique_lock hold(lock_);
    if (state_ != State::kIdle) {
      finished_.wait(hold, [&] { return state_ == State::kDone; });
      return;
    }
    state_ = State::kRunning;
    // Taken out under the lock but run without it, so an action that calls Push() does not
    // deadlock.
    actions.swap(actions_);
  }
  for (auto& action : actions) {
    if (action) action();
  }
  {
    std::lock_guard hold(lock_);
    state_ = State::kDone;
  }
  finished_.notify_all();
}

}  // namespace portlark::container
