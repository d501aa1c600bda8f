// Why a connection pair ended and why a dial of an endpoint failed, as
// typed values: the pairs of both data paths report them through PairEnded,
// which the log and the counters (loop_stats.h) both read.
#pragma once

#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace portlark::balancer {

enum class EndReason : uint8_t {
  kFinished,           // both ways reached their end of stream
  kNoEndpoint,         // the list was empty when the client came
  kDialRefused,        // the last try was refused
  kDialTimedOut,       // the last try's connect, or the client's time, ran out
  kDialFailed,         // the last try failed otherwise (unreachable, no socket)
  kLookupFailed,       // the last try's name found no address
  kLookupTimedOut,     // the last try's lookup did not answer in time
  kClientLeft,         // the client gave up while it was dialled for
  kResetByClient,
  kResetByEndpoint,
  kIdleAfterHalfClose, // one way ended and the other moved nothing for too long
  kError,              // the balancer's own failure (a socket it could not watch)
};
inline constexpr size_t kEndReasons = static_cast<size_t>(EndReason::kError) + 1;

enum class DialFailReason : uint8_t {
  kRefused,
  kTimedOut,
  kLookupFailed,
  kLookupTimedOut,
  kOther,
};
inline constexpr size_t kDialFailReasons = static_cast<size_t>(DialFailReason::kOther) + 1;

// The names the metrics page gives them: "finished", "dial_refused", ...
std::string_view NameOf(EndReason reason);
std::string_view NameOf(DialFailReason reason);

// What a failed try of one endpoint says: `lookingUp` when it failed while
// (or by) looking its name up, else by its connect's error code.
DialFailReason ClassifyDialFailure(bool lookingUp, const boost::system::error_code& ec);
// The end of a pair whose last try failed so.
EndReason EndAfterDial(DialFailReason last);

// Counts one pair's end on the calling loop's counters (`counts`, its
// ended[] array) and logs what the log tells of it: "No endpoints" for
// kNoEndpoint, `why`'s message for kError; nothing for the others (a failed
// dial is logged where it is counted, endpoint_health.h).
void PairEnded(uint64_t (&counts)[kEndReasons], EndReason reason, const util::Error* why = nullptr);

}  // namespace portlark::balancer
