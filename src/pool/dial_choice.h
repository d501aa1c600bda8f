// What a connection pair asks of the pool while it dials for a client: the
// endpoint to try first, another when a try fails, and what came of each
// try, so that failing endpoints are set aside (endpoint_health.h). The
// pool answers (endpoint_pool.h); the pairs of both data paths ask.
#pragma once

#include "pool/endpoint_health.h"
#include "pool/open_count.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace portlark::balancer {

// A client is dialled to at most this many endpoints (fewer when the pool
// has fewer), each one not tried for it before.
inline constexpr size_t kTriesPerClient = 3;
// The longest one connect may take, and all of one client's tries together
// (name lookups included, which have the same bound of their own).
inline constexpr std::chrono::seconds kConnectDeadline{5};
inline constexpr std::chrono::seconds kClientDialDeadline{10};

struct DialPick {
  std::string addr;    // the endpoint's Addr(), as dialled
  bool trial = false;  // the first dial since the endpoint was set aside
  // The client counted on the endpoint, where the policy counts (least_conn):
  // the pair keeps it from this pick until it closes, and drops it for the
  // next pick when this try fails.
  OpenHold open{};
  uint64_t serial = 0;  // the endpoint's Serial, for the loop's counters
};

class DialChoice {
 public:
  // The endpoint for the next try of a client that has tried `tried` (their
  // addresses, in order; none for its first): the policy's pick among the
  // endpoints not tried and not set aside, else among those not tried;
  // nullopt when none is left. Any thread.
  virtual std::optional<DialPick> Next(const std::vector<std::string>& tried) = 0;
  // What came of a try of `pick`, with the failure when it failed. Every
  // pick is answered once. Any thread.
  virtual void Dialled(const DialPick& pick, DialOutcome outcome, const util::Error* why = nullptr) = 0;

 protected:
  ~DialChoice() = default;
};

}  // namespace portlark::balancer
