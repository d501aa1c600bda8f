// Scheduling policies: which endpoint a new connection goes to.
#pragma once

#include "balancer/endpoint.h"
#include "util/int.h"

#include <atomic>
#include <cstdint>

namespace portlark::balancer {

class Policy {
 public:
  virtual ~Policy() = default;
  // A copy of one element of `e`, or the zero endpoint when `e` is empty.
  // Safe to call from several threads at once.
  virtual Endpoint Select(const Endpoints& e) = 0;
};

// Uniform over the list, drawing from the process-wide generator.
class Random final : public Policy {
 public:
  Endpoint Select(const Endpoints& e) override;
};

// Each pick increments the counter first, then takes counter % length, so a
// fresh rotation over three endpoints starts at index 1.
class RoundRobin final : public Policy {
 public:
  explicit RoundRobin(uint32_t start = 0) : count_(start) {}
  Endpoint Select(const Endpoints& e) override;
  uint32_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> count_;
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
