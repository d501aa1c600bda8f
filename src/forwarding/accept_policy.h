// What an accept loop does after a failed accept, and how long it waits:
// the one rule of every accept loop of the balancer (its port on both data
// paths, and the update service). A connection its client gave up while it
// queued is skipped at once; a shortage (out of descriptors, buffers or
// memory) or any other failure that may pass is logged by the loop, which
// waits and accepts again, longer each time while the failures last; a
// listener that is closed, or none at all, ends the loop.
#pragma once

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>

namespace portlark::balancer {

enum class AcceptStep {
  kRetry,    // accept again now, nothing logged
  kBackOff,  // log, wait AcceptPolicy::BackOff(), accept again
  kStop,     // the loop ends
};

// One per accept loop, used on that loop's thread only.
class AcceptPolicy {
 public:
  // The first wait, and the longest it doubles to.
  static constexpr std::chrono::milliseconds kFirstWait{5};
  static constexpr std::chrono::milliseconds kLongestWait{1000};

  // The step for `ec`, a failed accept: kRetry for a connection aborted
  // while queued, a protocol error on it, or an interrupted call; kStop for
  // a listener closed (operation_aborted) or no listener at all (bad
  // descriptor, not a socket, invalid argument, unsupported, fault);
  // kBackOff for everything else.
  static AcceptStep StepAfter(const boost::system::error_code& ec);

  // The wait before the next accept after one more failure in a row:
  // kFirstWait, then twice the last, at most kLongestWait.
  std::chrono::milliseconds BackOff() {
    wait_ = wait_.count() == 0 ? kFirstWait : std::min(wait_ * 2, kLongestWait);
    return wait_;
  }
  // A connection was taken: the next failure waits kFirstWait again.
  void Accepted() { wait_ = std::chrono::milliseconds{0}; }

 private:
  std::chrono::milliseconds wait_{0};
};

}  // namespace portlark::balancer
