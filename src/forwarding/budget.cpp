#include "forwarding/budget.h"

#include <algorithm>

namespace portlark::balancer {
namespace {

// Descriptors kept free beside the process's own and the pairs': name
// lookups in flight (each may open a socket and read a file or two), the
// log, a dial that reopens its socket for the next address.
constexpr size_t kSpareDescriptors = 32;

std::atomic<size_t> sizeForTesting{0};  // 0: none set

}  // namespace

PairBudget& PairBudget::Get() {
  static PairBudget budget;
  return budget;
}

void PairBudget::Fit() {
  size_t pairs = static_cast<size_t>(-1);
  if (auto limit = OpenFileLimit()) {
    size_t reserved = OpenDescriptors() + kSpareDescriptors + UpdateServiceShare(*limit);
    size_t usable = *limit > reserved ? *limit - reserved : 0;
    size_t forPipes = usable / 4;
    ReserveForPipes(forPipes);
    // At least one pair: a limit this low fails some dials, which are
    // logged and survived like any other shortage.
    pairs = std::max<size_t>(1, (usable - forPipes) / 2);
  }
  if (size_t forced = sizeForTesting.load()) pairs = forced;
  size_.store(pairs);
  wakeAll();  // a larger budget may have room for waiting loops
}

void PairBudget::SetSizeForTesting(std::optional<size_t> pairs) {
  sizeForTesting.store(pairs ? std::max<size_t>(1, *pairs) : 0);
  Get().Fit();
}

PairBudget::Place PairBudget::TryTake() {
  size_t held = held_.load();
  do {
    if (held >= size_.load()) return Place();
  } while (!held_.compare_exchange_weak(held, held + 1));
  return Place(true);
}

PairBudget::Place PairBudget::Take() {
  held_.fetch_add(1);
  return Place(true);
}

void PairBudget::giveBack() {
  held_.fetch_sub(1);
  // Paired with WakeWhenFree's count before its second look at the room:
  // one of the two sees the other.
  if (waiting_.load() > 0) wakeAll();
}

void PairBudget::wakeAll() {
  std::lock_guard lock(mu_);
  // Called under the lock, so that Forget can promise no call is under way.
  for (auto& [key, wake] : waiters_) wake();
  waiters_.clear();
  waiting_.store(0);
}

void PairBudget::WakeWhenFree(const void* key, std::function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w.first == key; });
    if (it != waiters_.end()) {
      it->second = std::move(wake);
    } else {
      waiters_.emplace_back(key, std::move(wake));
      waiting_.store(waiters_.size());
    }
  }
  // A place given back before the count rose found nobody to wake.
  if (HasRoom()) wakeAll();
}

void PairBudget::Forget(const void* key) {
  std::lock_guard lock(mu_);
  std::erase_if(waiters_, [&](const auto& w) { return w.first == key; });
  waiting_.store(waiters_.size());
}

}  // namespace portlark::balancer
