#include "pool/endpoint_health.h"

#include "util/log.h"

#include <algorithm>

namespace portlark::balancer {

namespace {

constexpr std::chrono::seconds kFailureLogInterval{1};

}  // namespace

bool EndpointHealth::TryTake(std::string_view addr, bool& trial) {
  trial = false;
  std::lock_guard lock(mu_);
  auto it = states_.find(std::string(addr));
  if (it == states_.end() || !it->second.aside) return true;
  State& s = it->second;
  if (s.trialOut || now_() < s.until) return false;
  s.trialOut = true;
  trial = true;
  return true;
}

void EndpointHealth::Dialled(std::string_view addr, bool trial, DialOutcome outcome, const util::Error* why) {
  if (outcome == DialOutcome::kConnected && !trial && !Troubled()) return;
  std::lock_guard lock(mu_);
  auto it = states_.find(std::string(addr));
  if (outcome != DialOutcome::kFailed) {
    if (it == states_.end()) return;
    State& s = it->second;
    if (trial) s.trialOut = false;
    if (outcome == DialOutcome::kAbandoned) return;  // tells nothing of the endpoint
    bool before = troubled(s);
    if (s.aside) util::Log("Endpoint " + std::string(addr) + " is back");
    s.failures = 0;
    s.aside = false;
    changed(before, s);
    return;
  }
  if (it == states_.end()) it = states_.emplace(std::string(addr), State{}).first;
  State& s = it->second;
  auto now = now_();
  logFailure(s, why, now);
  bool before = troubled(s);
  if (trial) {
    s.trialOut = false;
    s.period = std::min<Clock::duration>(s.period * 2, kLongestSetAside);
    s.until = now + s.period;
  } else if (!s.aside && ++s.failures >= kFailuresToSetAside) {
    s.aside = true;
    s.period = kFirstSetAside;
    s.until = now + s.period;
    util::Log("Endpoint " + std::string(addr) + " set aside after " + std::to_string(s.failures) +
              " failed dials in a row");
  }
  changed(before, s);
}

void EndpointHealth::logFailure(State& s, const util::Error* why, Clock::time_point now) {
  if (s.everLogged && now - s.lastLogged < kFailureLogInterval) {
    ++s.unlogged;
    return;
  }
  std::string line = why ? why->Message() : "dial failed";
  if (s.unlogged > 0) line += " (and " + std::to_string(s.unlogged) + " more failed dials since the last line)";
  util::Log(line);
  s.everLogged = true;
  s.lastLogged = now;
  s.unlogged = 0;
}

void EndpointHealth::changed(bool before, const State& s) {
  bool after = troubled(s);
  if (before == after) return;
  if (after) {
    troubled_.fetch_add(1, std::memory_order_relaxed);
  } else {
    troubled_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void EndpointHealth::ForgetAllBut(const std::unordered_set<std::string>& kept) {
  std::lock_guard lock(mu_);
  for (auto it = states_.begin(); it != states_.end();) {
    if (kept.contains(it->first)) {
      ++it;
      continue;
    }
    if (troubled(it->second)) troubled_.fetch_sub(1, std::memory_order_relaxed);
    it = states_.erase(it);
  }
}

bool EndpointHealth::SetAside(std::string_view addr) {
  std::lock_guard lock(mu_);
  auto it = states_.find(std::string(addr));
  return it != states_.end() && it->second.aside;
}

size_t EndpointHealth::SetAsideCount() {
  if (!Troubled()) return 0;
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [addr, state] : states_) n += state.aside;
  return n;
}

}  // namespace portlark::balancer
