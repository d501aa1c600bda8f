// The interrupt trap that starts a container-mode run's clean-up on the
// first interrupt or termination signal.
#pragma once

#include "cli/signals.h"

#include <functional>

namespace portlark::cli {

// Takes the stop signals (watchStopSignals) from the moment it is armed for
// the rest of the process. The first signal, unless a fatal path claimed the
// run's end first, prints "OS Interrupt signal received. Performing
// cleanup..." (no line feed), calls `onSignal` with the signal's reason on
// a thread of its own, prints "Done." and a line feed when it gives true
// (everything was cleaned up), "Incomplete." and a line feed when it gives
// false, and releases Wait().
// Later signals are swallowed: they neither end the process nor start the
// clean-up again; only one whose reason is a closing console calls
// `onClosingLater` (on the trap's thread; it must not block), so that the
// clean-up that runs then, a signal's or the fatal path's, can hurry.
class InterruptTrap {
 public:
  // Arms a trap that lives until the process ends. The callbacks must stay
  // callable for as long.
  static InterruptTrap& Arm(std::function<bool(StopReason)> onSignal, std::function<void()> onClosingLater = {});
  // The same, for a clean-up that is the same whatever the reason and
  // always complete.
  static InterruptTrap& Arm(std::function<void()> onSignal);

  // For the fatal path: true when no signal has taken the run's end, which
  // is then this caller's and every later signal is swallowed; false when a
  // signal came first (its clean-up runs or ran; see Wait()).
  bool Claim();
  // Waits until a signal's clean-up is done; for ever when no signal comes.
  // What `onSignal` gave.
  bool Wait();
  // Acts as an interrupt would, without printing anything (for tests).
  void RequestExit();

  virtual ~InterruptTrap() = default;

 protected:
  InterruptTrap() = default;
};

}  // namespace portlark::cli
