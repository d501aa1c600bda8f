#include "pool/schedule.h"

#include "util/util.h"

#include <utility>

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

uint64_t nextDraw() { return static_cast<uint64_t>(ProcessRandom()); }

// Uniform over the accepted endpoints while few are refused; where most
// are, the first accepted after a random place.
std::optional<Endpoint> randomAmong(const Endpoints& e, const Allowed& allowed) {
  if (e.empty()) return std::nullopt;
  // A few draws keep the choice uniform over the accepted endpoints; then a
  // walk from the last draw finds one if any is left.
  constexpr int kDraws = 4;
  size_t i = 0;
  for (int draw = 0; draw < kDraws; ++draw) {
    i = nextDraw() % e.Len();
    if (allowed(e[i])) return e[i];
  }
  for (size_t step = 1; step < e.Len(); ++step) {
    size_t at = (i + step) % e.Len();
    if (allowed(e[at])) return e[at];
  }
  return std::nullopt;
}

int64_t openOf(const Endpoint& e) { return e.Open ? e.Open->load(std::memory_order_relaxed) : 0; }

// Two distinct places of a list of two or more, the less loaded first.
std::pair<size_t, size_t> drawTwo(const Endpoints& e) {
  size_t len = e.Len();
  size_t a = nextDraw() % len;
  size_t b = (a + 1 + nextDraw() % (len - 1)) % len;
  int64_t ca = openOf(e[a]);
  int64_t cb = openOf(e[b]);
  if (cb < ca || (cb == ca && (nextDraw() & 1))) std::swap(a, b);
  return {a, b};
}

}  // namespace

void SeedProcessGenerator() {
  if (generatorSeeded.exchange(true)) return;
  generatorState.store(static_cast<uint64_t>(util::NowNanos()));
}

void SeedProcessGeneratorForTesting(uint64_t seed) {
  generatorSeeded.store(true);
  generatorState.store(seed);
}

util::Int ProcessRandom() {
  uint64_t z = generatorState.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ULL;
  return static_cast<util::Int>(mix(z) >> (65 - util::kIntBits));
}

Endpoint Random::Select(const Endpoints& e) {
  if (e.empty()) return {};
  return e[nextDraw() % e.Len()];
}

std::optional<Endpoint> Random::Select(const Endpoints& e, const Allowed& allowed) {
  return randomAmong(e, allowed);
}

Endpoint LeastConn::Select(const Endpoints& e) {
  if (e.Len() < 2) return e.empty() ? Endpoint{} : e[0];
  return e[drawTwo(e).first];
}

std::optional<Endpoint> LeastConn::Select(const Endpoints& e, const Allowed& allowed) {
  if (e.empty()) return std::nullopt;
  if (e.Len() == 1) return allowed(e[0]) ? std::optional<Endpoint>(e[0]) : std::nullopt;
  auto [lesser, other] = drawTwo(e);
  if (allowed(e[lesser])) return e[lesser];
  if (allowed(e[other])) return e[other];
  return randomAmong(e, allowed);
}

std::optional<Endpoint> RoundRobin::Select(const Endpoints& e, const Allowed& allowed) {
  if (e.empty()) return std::nullopt;
  auto len = static_cast<uint32_t>(e.Len());
  uint32_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
  for (uint32_t step = 0; step < len; ++step) {
    const Endpoint& candidate = e[(n + step) % len];
    if (!allowed(candidate)) continue;
    if (step > 0) count_.fetch_add(step, std::memory_order_relaxed);
    return candidate;
  }
  return std::nullopt;
}

Endpoint RoundRobin::Select(const Endpoints& e) {
  if (e.empty()) return {};
  uint32_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
  return e[n % static_cast<uint32_t>(e.Len())];
}

}  // namespace portlark::balancer
