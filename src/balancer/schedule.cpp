/*
 * Picks endpoints by a process-wide random draw or a per-object rotating counter; both advance one
 * atomic, so selection takes no lock.
 */
#include "balancer/schedule.h"

#include "util/util.h"

namespace portlark::balancer {
namespace {

// SplitMix64 over an atomic counter: every draw is one fetch_add, so
// concurrent selections never contend on a lock.
std::atomic<uint64_t> generatorState{0};
std::atomic<bool> generatorSeeded{false};

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

void SeedProcessGenerator() {
  if (generatorSeeded.exchange(true)) return;
  generatorState.store(static_cast<uint64_t>(util::NowNanos()));
}

void SeedProcessGeneratorForTesting(uint64_t seed) {
  // Marks the generator seeded, so a later SeedProcessGenerator call keeps this value.
  generatorSeeded.store(true);
  generatorState.store(seed);
}

util::Int ProcessRandom() {
  uint64_t z = generatorState.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ULL;
  // With 64-bit Int the shift is 1, leaving 63 bits, so the result is never negative.
  return static_cast<util::Int>(mix(z) >> (65 - util::kIntBits));
}

Endpoint Random::Select(const Endpoints& e) {
  if (e.empty()) return {};
  return e[static_cast<uint64_t>(ProcessRandom()) % e.Len()];
}

Endpoint RoundRobin::Select(const Endpoints& e) {
  if (e.empty()) return {};
  // fetch_add returns the old count; from 0 over three endpoints, the picks are 1, 2, 0.
  uint32_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
  return e[n % static_cast<uint32_t>(e.Len())];
}

}  // namespace portlark::balancer
