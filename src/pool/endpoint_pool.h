// The balancer's pool: the endpoints a connection may be sent to, the
// policy that picks among them, and what is known of those that fail. The
// data path asks it where each client goes (dial_choice.h); the update
// service changes it (endpoint_sink.h). It runs nothing itself: no socket,
// no thread. Every operation is safe from any thread.
#pragma once

#include "pool/dial_choice.h"
#include "pool/endpoint.h"
#include "pool/endpoint_health.h"
#include "pool/endpoint_sink.h"
#include "pool/schedule.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace portlark::balancer {

class EndpointPool : public DialChoice, public EndpointSink {
 public:
  // Never fails. `policy` is looked up lower-cased ("random",
  // "round_robin", "least_conn", which counts each endpoint's open
  // connections from the pick until the pair closes); any other name logs
  //   Defaulting to random policy. Unknown scheduling policy <name>.
  // and selects at random. The pool keeps its own copy of `endpoints`.
  // `forgetGone`, when given, is called now and then after a change, outside
  // the locks, once many endpoints have left the list for good since the
  // last call: whoever keeps figures per endpoint may then forget theirs.
  EndpointPool(Endpoints endpoints, std::string_view policy, std::function<void()> forgetGone = {});
  virtual ~EndpointPool();
  EndpointPool(const EndpointPool&) = delete;
  EndpointPool& operator=(const EndpointPool&) = delete;

  // The current list, taken under the shared lock; O(1), and unchanged by
  // later changes of the pool's list.
  Endpoints Snapshot() override;
  // The Addr() of the endpoint the policy picks from the current list, for
  // the next accepted connection, under one shared hold and without copying
  // the list; nullopt when the list is empty.
  std::optional<std::string> NextDestination();

  // For the pairs' dials (dial_choice.h). With no endpoint failing, Next for
  // a first try is NextDestination's pick and Dialled of a success costs
  // one relaxed load.
  std::optional<DialPick> Next(const std::vector<std::string>& tried) override;
  void Dialled(const DialPick& pick, DialOutcome outcome, const util::Error* why = nullptr) override;
  // What the pool knows of failing endpoints: read by the update service's
  // list, staged by tests.
  EndpointHealth& Health() override { return health_; }
  // Apply one change. The new list is built beside the current one, which
  // readers go on using, and swapped in under the exclusive lock; the
  // change holds for every selection that starts after the call returns.
  void AddEndpoint(const Endpoint& ep) override;
  void DeleteEndpoint(std::string_view id) override;

 private:
  // Forgets the failures of endpoints no longer in the list; under changes_.
  void forgetGone();
  // Builds the next list from the current one with `change` and swaps it in;
  // calls forgetGone_ now and then.
  template <typename Change>
  void changeEndpoints(Change&& change);
  template <typename Change>
  void changeUnderLock(Change& change);

  // Read under lock_ (shared) or changes_; replaced under both (lock_
  // exclusive), so a change is built without keeping readers waiting.
  Endpoints endpoints_;
  std::shared_mutex lock_;
  std::mutex changes_;  // one change at a time
  size_t longestSinceTrim_ = 0;  // guarded by changes_
  uint64_t lastSerial_ = 0;      // the latest endpoint's Serial; guarded by changes_
  size_t goneSinceForget_ = 0;   // endpoints that left the list since; guarded by changes_
  // Whether endpoints carry their open connections (least_conn), fixed at
  // construction; the other policies' picks then cost no atomic.
  bool counted_ = false;
  std::unique_ptr<Policy> policy_;  // fixed at construction
  EndpointHealth health_;
  const std::function<void()> forgetGone_;
};

}  // namespace portlark::balancer
