#include "pool/balancer.h"

#include "forwarding/budget.h"
#include "forwarding/listen.h"
#include "forwarding/serve.h"
#include "pool/free_memory.h"
#include "update_service/metrics.h"
#include "update_service/update_service.h"
#include "util/log.h"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A list that has lost at least this many endpoints, and half its length,
// since memory was last given back gives back the pages of their nodes.
constexpr size_t kShrinkBeforeTrim = 4096;
// Once at least this many endpoints, and as many as the list holds, have
// left it since, the loops are asked to forget their figures (as a read of
// the metrics page does), so that a pool that changes for ever and is never
// read does not grow the loops' tables for ever.
constexpr size_t kGoneBeforeForget = 4096;

}  // namespace

std::unique_ptr<Balancer> Balancer::New(util::Int port, Endpoints endpoints, std::string_view policy) {
  std::string name(policy);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::unique_ptr<Policy> chosen;
  bool counted = false;
  if (name == "round_robin") {
    chosen = std::make_unique<RoundRobin>();
  } else if (name == "least_conn") {
    chosen = std::make_unique<LeastConn>();
    counted = true;
  } else {
    if (name != "random") {
      util::Log("Defaulting to random policy. Unknown scheduling policy", std::string(policy) + ".");
    }
    chosen = std::make_unique<Random>();
  }
  // Each endpoint is counted as its own from the start; least_conn also
  // counts its open connections.
  std::vector<Endpoint> numbered(endpoints.begin(), endpoints.end());
  uint64_t serial = 0;
  for (auto& e : numbered) {
    e.Serial = ++serial;
    if (counted) e.Open = std::make_shared<OpenCount>(0);
  }
  endpoints = Endpoints(std::move(numbered));
  return std::unique_ptr<Balancer>(new Balancer(port, std::move(endpoints), std::move(chosen), counted));
}

Balancer::Balancer(util::Int port, Endpoints endpoints, std::unique_ptr<Policy> policy, bool counted)
    : port_(port), endpoints_(std::move(endpoints)), lastSerial_(endpoints_.Len()), counted_(counted), policy_(std::move(policy)),
      pool_(std::make_unique<util::IoPool>()), server_(PortServer::Make(*this)) {
  // A loop makes its reactor (epoll, eventfd and timerfd descriptors) when
  // its first socket is made, and throws if that fails. Making them now
  // keeps a later shortage of descriptors an error code of one connection.
  for (size_t i = 0; i < pool_->Size(); ++i) tcp::socket warmUp(pool_->Next());
}

// The pool first: a name lookup under way there may still answer a pair of
// the server's loops, which must then still be there to drop it.
Balancer::~Balancer() {
  pool_->Stop();
  server_.reset();
}

Endpoint Balancer::Select(const Endpoints& e) {
  std::shared_lock lock(lock_);
  return policy_->Select(e);
}

Endpoints Balancer::Snapshot() {
  std::shared_lock lock(lock_);
  return endpoints_;
}

std::optional<std::string> Balancer::NextDestination() {
  std::shared_lock lock(lock_);
  if (endpoints_.empty()) return std::nullopt;
  return policy_->Select(endpoints_).Addr();
}

std::optional<DialPick> Balancer::Next(const std::vector<std::string>& tried) {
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

void Balancer::Dialled(const DialPick& pick, DialOutcome outcome, const util::Error* why) {
  health_.Dialled(pick.addr, pick.trial, outcome, why);
}

void Balancer::forgetGone() {
  if (!health_.Troubled()) return;
  std::unordered_set<std::string> kept;
  for (const auto& e : endpoints_) kept.insert(e.Addr());
  health_.ForgetAllBut(kept);
}

template <typename Change>
void Balancer::changeEndpoints(Change&& change) {
  bool forget = false;
  {
    std::lock_guard serial(changes_);
    changeUnderLock(change);
    forget = goneSinceForget_ >= std::max(kGoneBeforeForget, endpoints_.Len());
    if (forget) goneSinceForget_ = 0;
  }
  if (forget) GatherMetrics(*this, pool_->NextExecutor(), 0, [](MetricsSnapshot) {});
}

template <typename Change>
void Balancer::changeUnderLock(Change& change) {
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

void Balancer::AddEndpoint(const Endpoint& ep) {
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

void Balancer::DeleteEndpoint(std::string_view id) {
  changeEndpoints([&](Endpoints& list) {
    if (list.Find(id)) ++goneSinceForget_;
    list.Delete(id);
  });
}

util::Status Balancer::Start(std::stop_token stop, const std::function<void(util::Int port)>& onListening) {
  tcp::acceptor listener(pool_->Next());
  auto listening = ListenOn(listener, port_);
  if (!listening.ok()) return listening.error();

  error_code ec;
  auto local = listener.local_endpoint(ec);
  // Appended, not added: GCC 12 at -O3 sees an overlapping copy in "[" + string&& (its bug 105329).
  std::string address = local.address().is_v6() ? std::string("[").append(local.address().to_string()).append("]")
                                                : local.address().to_string();
  address.append(":").append(std::to_string(local.port()));
  listeningPort_.store(local.port());
  // Counted now, with the listening socket and every loop's own
  // descriptors open.
  PairBudget::Get().Fit();
  if (onListening) onListening(local.port());
  auto served = server_->Serve(std::move(listener), address, stop);
  listeningPort_.store(0);
  if (!served.ok()) return served.error();
  util::Log("Connection is closed for port:", Port());
  return {};
}

util::Status Balancer::ListenForEndpoints(util::Int port, std::stop_token stop, std::optional<std::string> token) {
  return UpdateService(*this, {}, std::move(token)).Run(port, stop);
}

}  // namespace portlark::balancer
