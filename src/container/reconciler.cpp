/*
 * Keeps a record of the address last announced for each member and turns a wanted pool, or one
 * member's change, into updates for the difference. The record changes and the update is queued
 * under one lock, while delivery follows on the queues' threads without it. Drain() and Stop() do
 * not take that lock, so changes can still be recorded while they wait.
 */
#include "container/reconciler.h"

#include <utility>

namespace portlark::container {

Reconciler::Reconciler(util::Int port, Send send, size_t senders)
    : port_(port), send_(std::move(send)), queues_(senders) {}

Reconciler::~Reconciler() { Stop(); }

void Reconciler::send(const std::string& id, const std::string& address, bool remove,
                      std::chrono::steady_clock::time_point retryUntil) {
  balancer::Message update;
  update.Endpoint.Id = id;
  update.Endpoint.Ip = remove ? "" : address;
  update.Endpoint.Port = port_;
  update.Remove = remove;
  // The task holds its own copy of the update, because it may run after this function has
  // returned.
  queues_.Push(id, [this, update, retryUntil] { send_(update, retryUntil); });
}

void Reconciler::Reconcile(const Pool& want, std::chrono::steady_clock::time_point retryUntil) {
  std::lock_guard hold(lock_);
  for (auto it = told_.begin(); it != told_.end();) {
    if (want.count(it->first)) {
      ++it;
      continue;
    }
    send(it->first, "", true, retryUntil);
    it = told_.erase(it);
  }
  for (const auto& [id, address] : want) {
    auto known = told_.find(id);
    // A member told at address x and now wanted at y gets one addition carrying y, with no removal
    // before it.
    if (known != told_.end() && known->second == address) continue;
    told_[id] = address;
    send(id, address, false, retryUntil);
  }
}

bool Reconciler::Want(const std::string& id, const std::optional<std::string>& address) {
  std::lock_guard hold(lock_);
  auto known = told_.find(id);
  if (!address) {
    if (known == told_.end()) return false;
    told_.erase(known);
    send(id, "", true, {});
    return true;
  }
  if (known != told_.end() && known->second == *address) return false;
  told_[id] = *address;
  send(id, *address, false, {});
  return true;
}

bool Reconciler::Holds(const std::string& id) const {
  std::lock_guard hold(lock_);
  return told_.count(id) > 0;
}

Pool Reconciler::Told() const {
  std::lock_guard hold(lock_);
  return told_;
}

void Reconciler::Restarted(Pool holds) {
  std::lock_guard hold(lock_);
  told_ = std::move(holds);
}

void Reconciler::Drain() { queues_.Drain(); }

void Reconciler::Stop() { queues_.Stop(); }

}  // namespace portlark::container
