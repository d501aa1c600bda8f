// Scheduling policies: which endpoint a new connection goes to.
#pragma once

#include "pool/endpoint.h"
#include "util/int.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace portlark::balancer {

// Whether an endpoint may take the connection being placed (one not yet
// tried for its client, one not set aside). It may claim what it accepts
// (an endpoint's trial), so a policy offers it candidates in its own order
// and takes the first it accepts.
using Allowed = std::function<bool(const Endpoint&)>;

// Every policy takes both forms, so endpoints that are set aside or already
// tried are skipped whatever the policy (a new one included).
class Policy {
 public:
  virtual ~Policy() = default;
  // A copy of one element of `e`, or the zero endpoint when `e` is empty.
  // Safe to call from several threads at once.
  virtual Endpoint Select(const Endpoints& e) = 0;
  // The policy's pick among the endpoints of `e` that `allowed` accepts;
  // nullopt when it accepts none. Safe to call from several threads at once.
  virtual std::optional<Endpoint> Select(const Endpoints& e, const Allowed& allowed) = 0;
};

// Uniform over the list, drawing from the process-wide generator.
class Random final : public Policy {
 public:
  Endpoint Select(const Endpoints& e) override;
  // Uniform over the accepted ones while few are refused; where most are,
  // the first accepted after a random place.
  std::optional<Endpoint> Select(const Endpoints& e, const Allowed& allowed) override;
};

// Each pick increments the counter first, then takes counter % length, so a
// fresh rotation over three endpoints starts at index 1.
class RoundRobin final : public Policy {
 public:
  explicit RoundRobin(uint32_t start = 0) : count_(start) {}
  Endpoint Select(const Endpoints& e) override;
  // The next accepted endpoint from the counter's place on; the counter
  // moves past the refused ones it stepped over, so the accepted ones keep
  // their turns in list order.
  std::optional<Endpoint> Select(const Endpoints& e, const Allowed& allowed) override;
  uint32_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> count_;
};

// Of two endpoints drawn at random, the one with fewer open connections
// (Endpoint::Open; a null count reads as 0); a tie goes by a third draw.
// Two draws and two counts per pick whatever the list's length, and a fresh
// endpoint is only drawn as often as any other, so it is not herded onto.
// The balancer attaches the counts; this policy only reads them.
class LeastConn final : public Policy {
 public:
  Endpoint Select(const Endpoints& e) override;
  // The lesser of the two drawn is offered first, then the other; where
  // `allowed` refuses both, Random's way among the rest.
  std::optional<Endpoint> Select(const Endpoints& e, const Allowed& allowed) override;
};

// Seeds the process-wide generator with the clock in nanoseconds. Called
// once at program start; later calls are ignored.
void SeedProcessGenerator();
// Seeds it with a fixed value, replacing any earlier seed. For tests.
void SeedProcessGeneratorForTesting(uint64_t seed);
// The next draw, uniform over [0, util::kIntMax]: 2^63 - 1 on 64-bit
// systems, 2^31 - 1 on 32-bit x86. Lock-free and thread-safe.
util::Int ProcessRandom();

}  // namespace portlark::balancer
