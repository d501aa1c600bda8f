#include "cli/interrupt_trap.h"

#include "util/print.h"
#include "cli/signals.h"
#include "util/log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

namespace portlark::cli {

namespace {

constexpr std::string_view kInterruptMessage = "OS Interrupt signal received. Performing cleanup...";
constexpr std::string_view kDoneMessage = "Done.\n";
constexpr std::string_view kIncompleteMessage = "Incomplete.\n";

// Never destroyed: its signal set has to stay installed for the rest of the
// process so that later signals are swallowed, not fatal.
class Trap final : public InterruptTrap {
 public:
  Trap(std::function<bool(StopReason)> onSignal, std::function<void()> onClosingLater)
      : onSignal_(std::move(onSignal)), onClosingLater_(std::move(onClosingLater)) {
    if (auto watched = watchStopSignals(signals_); !watched) util::Log(watched.error().Message());
    wait();
    std::thread([this] { ioc_.run(); }).detach();
  }

  bool claim() {
    std::lock_guard hold(lock_);
    if (taken_) return false;
    taken_ = true;
    return true;
  }

  // The clean-up runs on a thread of its own, so that later signals are
  // still heard while it runs: one that says the console is closing hurries
  // it.
  void take(bool bySignal, StopReason reason) {
    if (claim()) {
      std::thread([this, bySignal, reason] { run(bySignal, reason); }).detach();
    } else if (bySignal && reason == StopReason::kConsoleClosed && onClosingLater_) {
      onClosingLater_();
    }
  }

  void run(bool bySignal, StopReason reason) {
    if (bySignal) util::PrintOut(kInterruptMessage);
    const bool complete = onSignal_ ? onSignal_(reason) : true;
    if (bySignal) util::PrintOut(complete ? kDoneMessage : kIncompleteMessage);
    {
      std::lock_guard hold(lock_);
      done_ = true;
      complete_ = complete;
    }
    finished_.notify_all();
  }

  bool waitDone() {
    std::unique_lock hold(lock_);
    finished_.wait(hold, [&] { return done_; });
    return complete_;
  }

  void post(bool bySignal) {
    boost::asio::post(ioc_, [this, bySignal] { take(bySignal, StopReason::kInterrupt); });
  }

 private:
  // Re-armed after every signal, so that later ones keep being taken here.
  void wait() {
    signals_.async_wait([this](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      take(true, stopReasonOf(sig));
      wait();
    });
  }

  std::function<bool(StopReason)> onSignal_;
  std::function<void()> onClosingLater_;
  boost::asio::io_context ioc_{1};
  boost::asio::signal_set signals_{ioc_};
  std::mutex lock_;
  std::condition_variable finished_;
  bool taken_ = false;  // guarded by lock_
  bool done_ = false;   // guarded by lock_
  bool complete_ = true;  // guarded by lock_; what onSignal_ gave

 public:
  Trap* previous = nullptr;  // the list of every trap made
};

// Every trap made, reachable from a plain pointer that outlives static
// destruction, so leak checkers see them as kept rather than lost.
Trap* traps = nullptr;
std::mutex trapsLock;

}  // namespace

InterruptTrap& InterruptTrap::Arm(std::function<void()> onSignal) {
  return Arm([action = std::move(onSignal)](StopReason) {
    if (action) action();
    return true;
  });
}

InterruptTrap& InterruptTrap::Arm(std::function<bool(StopReason)> onSignal, std::function<void()> onClosingLater) {
  auto* trap = new Trap(std::move(onSignal), std::move(onClosingLater));
  std::lock_guard hold(trapsLock);
  trap->previous = traps;
  traps = trap;
  return *trap;
}

bool InterruptTrap::Claim() { return static_cast<Trap*>(this)->claim(); }

bool InterruptTrap::Wait() { return static_cast<Trap*>(this)->waitDone(); }

void InterruptTrap::RequestExit() { static_cast<Trap*>(this)->post(false); }

}  // namespace portlark::cli
