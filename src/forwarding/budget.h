// How many connection pairs the process may hold at once, so that a pair
// once accepted always finds the descriptor for its dial: while the budget is
// spent the accept loops stop taking connections, which wait in the listen
// queue instead of being accepted and then reset.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace portlark::balancer {

// The descriptors of an open-file limit of `limit` that the pair budget
// leaves to the update service, which caps its connections to them: a
// quarter.
constexpr size_t UpdateServiceShare(size_t limit) { return limit / 4; }

// Process-wide, like the open-file limit it is drawn from. Thread-safe.
class PairBudget {
 public:
  // One pair's share of the budget, given back when destroyed.
  class Place {
   public:
    Place() = default;  // holds nothing
    Place(Place&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    Place& operator=(Place&& other) noexcept {
      if (this != &other) {
        release();
        held_ = std::exchange(other.held_, false);
      }
      return *this;
    }
    ~Place() { release(); }
    explicit operator bool() const { return held_; }

   private:
    friend class PairBudget;
    explicit Place(bool held) : held_(held) {}
    void release() {
      if (std::exchange(held_, false)) Get().giveBack();
    }

    bool held_ = false;
  };

  static PairBudget& Get();

  // Sizes the budget from the open-file limit, the descriptors open now and
  // what the rest of the process needs: a pair holds two sockets, the pipes
  // of bulk flows get a share of their own (they are capped there and give
  // way to plain copies), the update service keeps UpdateServiceShare,
  // and a few stay spare for name lookups and the like. Without a known
  // limit the budget is unbounded.
  void Fit();

  // A place when one is free, else an empty one.
  Place TryTake();
  // A place even beyond the budget, for a connection that is accepted
  // already (an accept that completes while waiting).
  Place Take();
  bool HasRoom() const { return held_.load() < size_.load(); }
  size_t Size() const { return size_.load(); }
  size_t Held() const { return held_.load(); }

  // Calls `wake` once, from the thread that gives a place back, the next
  // time one is given back, or at once from this thread when there is room
  // already; so a caller that then waits for `wake` cannot miss a place.
  // `wake` must not block. Replaces an earlier wake of `key`.
  void WakeWhenFree(const void* key, std::function<void()> wake);
  // Drops `key`'s wake, if any; no call of it is under way once this returns.
  void Forget(const void* key);

  // Holds the budget at `pairs` (nullopt: back to Fit's figure) for tests.
  static void SetSizeForTesting(std::optional<size_t> pairs);

 private:
  PairBudget() = default;
  void giveBack();
  void wakeAll();

  std::atomic<size_t> held_{0};
  std::atomic<size_t> size_{static_cast<size_t>(-1)};
  std::atomic<size_t> waiting_{0};  // entries in waiters_
  std::mutex mu_;
  std::vector<std::pair<const void*, std::function<void()>>> waiters_;  // guarded by mu_
};

// The process's open-file limit, if the system has one (budget_linux.cpp,
// budget_windows.cpp).
std::optional<size_t> OpenFileLimit();
// Descriptors the process has open now; 0 where that cannot be told.
size_t OpenDescriptors();
// Caps the pipes of bulk flows to what `descriptors` hold (two each) where
// the data path splices (Linux); nothing elsewhere.
void ReserveForPipes(size_t descriptors);

}  // namespace portlark::balancer
