// Which endpoints are set aside for failing their dials. An endpoint whose
// dials fail kFailuresToSetAside times with no success in between is
// skipped by every policy for a while (1 s at first, doubling to 30 s while
// it keeps failing); then one client's dial is its trial, and a success, of
// the trial or of any dial, puts it back at once. Failed dials are logged
// here, at most once a second per endpoint with the count of those not
// logged.
#pragma once

#include "util/result.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace portlark::balancer {

inline constexpr uint32_t kFailuresToSetAside = 3;
inline constexpr std::chrono::seconds kFirstSetAside{1};
inline constexpr std::chrono::seconds kLongestSetAside{30};

// What came of one dial of an endpoint.
enum class DialOutcome {
  kConnected,
  kFailed,     // refused, unreachable, timed out, or the name found no address
  kAbandoned,  // the client left, or its own time ran out, before the endpoint answered
};

// Endpoints are known by the address they are dialled at. Thread-safe.
class EndpointHealth {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` is the clock (replaced by tests).
  explicit EndpointHealth(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // False while no endpoint has a failure standing against it: every
  // endpoint may then be taken, and a success changes nothing. One relaxed
  // load, so the healthy path pays nothing more.
  bool Troubled() const { return troubled_.load(std::memory_order_relaxed) != 0; }

  // Whether `addr` may take a new client now: yes unless it is set aside;
  // one whose time aside is over is taken as its trial (`trial` set), and
  // then refused to others until that trial ends.
  bool TryTake(std::string_view addr, bool& trial);

  // Counts one dial's outcome; `trial` as TryTake gave it. A failure is
  // logged (`why`) by the rule above; setting aside and putting back are
  // logged once each:
  //   Endpoint <addr> set aside after 3 failed dials in a row
  //   Endpoint <addr> is back
  void Dialled(std::string_view addr, bool trial, DialOutcome outcome, const util::Error* why = nullptr);

  // Drops what is known of every endpoint not in `kept` (their Addr()s).
  void ForgetAllBut(const std::unordered_set<std::string>& kept);

  // Whether `addr` is set aside now, until a success puts it back (a trial
  // under way or due included).
  bool SetAside(std::string_view addr);
  // How many endpoints are set aside now (as SetAside counts them).
  size_t SetAsideCount();

 private:
  struct State {
    uint32_t failures = 0;        // in a row, since the last success
    bool aside = false;
    bool trialOut = false;        // a trial dial is under way
    Clock::duration period{};     // of the latest setting aside
    Clock::time_point until{};    // when the trial may begin
    Clock::time_point lastLogged{};
    bool everLogged = false;
    uint32_t unlogged = 0;        // failures since the last line
  };
  static bool troubled(const State& s) { return s.failures != 0 || s.aside; }
  void logFailure(State& s, const util::Error* why, Clock::time_point now);
  // Keeps troubled_ equal to the count of troubled states.
  void changed(bool before, const State& s);

  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, State> states_;  // guarded by mu_
  std::atomic<size_t> troubled_{0};                 // changed under mu_
};

}  // namespace portlark::balancer
