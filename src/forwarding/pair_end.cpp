/*
 * Gives the reasons their names, sorts failed dials into reasons and records how pairs end. What
 * ClassifyDialFailure makes of a failed try is what EndAfterDial takes, and the resulting end can
 * go to PairEnded to be counted and, for two reasons, logged. The functions hold no state; the
 * counts belong to the caller.
 */
#include "forwarding/pair_end.h"

#include "util/log.h"

#include <boost/asio/error.hpp>

namespace portlark::balancer {

namespace asio = boost::asio;

std::string_view NameOf(EndReason reason) {
  switch (reason) {
    case EndReason::kFinished: return "finished";
    case EndReason::kNoEndpoint: return "no_endpoint";
    case EndReason::kDialRefused: return "dial_refused";
    case EndReason::kDialTimedOut: return "dial_timed_out";
    case EndReason::kDialFailed: return "dial_failed";
    case EndReason::kLookupFailed: return "lookup_failed";
    case EndReason::kLookupTimedOut: return "lookup_timed_out";
    case EndReason::kClientLeft: return "client_left";
    case EndReason::kResetByClient: return "reset_by_client";
    case EndReason::kResetByEndpoint: return "reset_by_endpoint";
    case EndReason::kIdleAfterHalfClose: return "idle_after_half_close";
    case EndReason::kError: return "error";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new reason lacks a case.
  return "error";
}

std::string_view NameOf(DialFailReason reason) {
  switch (reason) {
    case DialFailReason::kRefused: return "refused";
    case DialFailReason::kTimedOut: return "timed_out";
    case DialFailReason::kLookupFailed: return "lookup_failed";
    case DialFailReason::kLookupTimedOut: return "lookup_timed_out";
    case DialFailReason::kOther: return "other";
  }
  return "other";
}

DialFailReason ClassifyDialFailure(bool lookingUp, const boost::system::error_code& ec) {
  const bool timedOut = ec == asio::error::timed_out;
  // Tested before the plain timeout, because both stages can report the same code: timed_out gives
  // kLookupTimedOut during a lookup and kTimedOut during a connect.
  if (lookingUp) return timedOut ? DialFailReason::kLookupTimedOut : DialFailReason::kLookupFailed;
  if (timedOut) return DialFailReason::kTimedOut;
  if (ec == asio::error::connection_refused) return DialFailReason::kRefused;
  return DialFailReason::kOther;
}

EndReason EndAfterDial(DialFailReason last) {
  switch (last) {
    case DialFailReason::kRefused: return EndReason::kDialRefused;
    case DialFailReason::kTimedOut: return EndReason::kDialTimedOut;
    case DialFailReason::kLookupFailed: return EndReason::kLookupFailed;
    case DialFailReason::kLookupTimedOut: return EndReason::kLookupTimedOut;
    case DialFailReason::kOther: return EndReason::kDialFailed;
  }
  return EndReason::kDialFailed;
}

void PairEnded(uint64_t (&counts)[kEndReasons], EndReason reason, const util::Error* why) {
  // The value is the index, which fits as long as kError stays the last enumerator: it is 11 and
  // the array has 12 places.
  ++counts[static_cast<size_t>(reason)];
  if (reason == EndReason::kNoEndpoint) {
    util::Log("No endpoints");
  } else if (reason == EndReason::kError && why) {
    // A kError that comes without `why` is counted but leaves no log line.
    util::Log(why->Message());
  }
}

}  // namespace portlark::balancer
