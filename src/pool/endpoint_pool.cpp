#include "pool/endpoint_pool.h"

#include "pool/free_memory.h"
#include "util/log.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

namespace portlark::balancer {

namespace {

// A list that has lost at least this many endpoints, and half its length,
// since memory was last given back gives back the pages of their nodes.
constexpr size_t kShrinkBeforeTrim = 4096;
// Once at least this many endpoints, and as many as the list holds, have
// left it since, forgetGone_ is called (the loops forget their figures, as
// a read of the metrics page has them do), so that a pool that changes for
// ever and is never read does not grow the loops' tables for ever.
constexpr size_t kGoneBeforeForget = 4096;

// The policy `policy` names, and whether it counts open connections.
std::pair<std::unique_ptr<Policy>, bool> policyNamed(std::string_view policy) {
  std::string name(policy);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "round_robin") return {std::make_unique<RoundRobin>(), false};
  if (name == "least_conn") return {std::make_unique<LeastConn>(), true};
  if (name != "random") {
    util::Log("Defaulting to random policy. Unknown scheduling policy", std::string(policy) + ".");
  }
  return {std::make_unique<Random>(), false};
}

}  // namespace

EndpointPool::EndpointPool(Endpoints endpoints, std::string_view policy, std::function<void()> forgetGone)
    : forgetGone_(std::move(forgetGone)) {
  std::tie(policy_, counted_) = policyNamed(policy);
  // Each endpoint is counted as its own from the start; least_conn also
  // counts its open connections.
  std::vector<Endpoint> numbered(endpoints.begin(), endpoints.end());
  uint64_t serial = 0;
  for (auto& e : numbered) {
    e.Serial = ++serial;
    if (counted_) e.Open = std::make_shared<OpenCount>(0);
  }
  endpoints_ = Endpoints(std::move(numbered));
  lastSerial_ = endpoints_.Len();
}

EndpointPool::~EndpointPool() = default;

Endpoints EndpointPool::Snapshot() {
  std::shared_lock lock(lock_);
  return endpoints_;
}

std::optional<std::string> EndpointPool::NextDestination() {
  std::shared_lock lock(lock_);
  if (endpoints_.empty()) return std::nullopt;
  return policy_->Select(endpoints_).Addr();
}

std::optional<DialPick> EndpointPool::Next(const std::vector<std::string>& tried) {
  std::shared_lock lock(lock_);
  if (endpoints_.empty()) return std::nullopt;
  if (tried.empty() && !health_.Troubled()) {
    Endpoint first = policy_->Select(endpoints_);
    return DialPick{first.Addr(), false, OpenHold(std::move(first.Open)), first.Serial};
  }
  if (tried.size() >= std::min(kTriesPerClient, endpoints_.Len())) return std::nullopt;
  auto untried = [&](const Endpoint& e) { return std::find(tried.begin(), tried.end(), e.Addr()) == tried.end(); };
  bool trial = false;
  auto pick = policy_->Select(endpoints_, [&](const Endpoint& e) { return untried(e) && health_.TryTake(e.Addr(), trial); });
  if (pick) return DialPick{pick->Addr(), trial, OpenHold(std::move(pick->Open)), pick->Serial};
  // Only when every endpoint is set aside are they used as if none were, so
  // the pool never empties by that rule.
  for (const auto& e : endpoints_) {
    if (!health_.SetAside(e.Addr())) return std::nullopt;
  }
  pick = policy_->Select(endpoints_, untried);
  if (!pick) return std::nullopt;
  return DialPick{pick->Addr(), false, OpenHold(std::move(pick->Open)), pick->Serial};
}

void EndpointPool::Dialled(const DialPick& pick, DialOutcome outcome, const util::Error* why) {
  health_.Dialled(pick.addr, pick.trial, outcome, why);
}

void EndpointPool::forgetGone() {
  if (!health_.Troubled()) return;
  std::unordered_set<std::string> kept;
  for (const auto& e : endpoints_) kept.insert(e.Addr());
  health_.ForgetAllBut(kept);
}

template <typename Change>
void EndpointPool::changeEndpoints(Change&& change) {
  bool forget = false;
  {
    std::lock_guard serial(changes_);
    changeUnderLock(change);
    forget = goneSinceForget_ >= std::max(kGoneBeforeForget, endpoints_.Len());
    if (forget) goneSinceForget_ = 0;
  }
  if (forget && forgetGone_) forgetGone_();
}

template <typename Change>
void EndpointPool::changeUnderLock(Change& change) {
  {
    Endpoints next = endpoints_;  // shares every node with the current list
    change(next);                 // copies only the nodes on the changed path
    {
      std::unique_lock lock(lock_);
      std::swap(endpoints_, next);
    }
    // `next` now holds the previous list; the nodes only it held go here,
    // outside the readers' lock.
  }
  forgetGone();
  size_t len = endpoints_.Len();
  longestSinceTrim_ = std::max(longestSinceTrim_, len);
  if (longestSinceTrim_ - len >= kShrinkBeforeTrim && len < longestSinceTrim_ / 2) {
    ReturnFreeMemory();
    longestSinceTrim_ = len;
  }
}

void EndpointPool::AddEndpoint(const Endpoint& ep) {
  changeEndpoints([&](Endpoints& list) {
    // The same endpoint sent again is the same one to the counters (and
    // keeps its count of open connections); one replaced by another address
    // is a new one, while the pairs of the old one count down the old one's.
    Endpoint added = ep;
    const Endpoint* old = list.Find(ep.Id);
    const bool same = old && old->Addr() == ep.Addr() && old->Ip == ep.Ip;
    if (old && !same) ++goneSinceForget_;
    added.Serial = same ? old->Serial : ++lastSerial_;
    if (counted_) added.Open = same && old->Open ? old->Open : std::make_shared<OpenCount>(0);
    list.Add(added);
  });
}

void EndpointPool::DeleteEndpoint(std::string_view id) {
  changeEndpoints([&](Endpoints& list) {
    if (list.Find(id)) ++goneSinceForget_;
    list.Delete(id);
  });
}

}  // namespace portlark::balancer
