// The number of connections an endpoint holds open, for the least_conn
// policy, and the hold a connection pair keeps on it while it lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace portlark::balancer {

// Shared by an endpoint and every pair assigned to it, so a pair that ends
// after its endpoint was removed or replaced counts down what it counted up.
using OpenCount = std::atomic<int64_t>;

// One connection counted on one endpoint: counted up when made, down when
// destroyed or replaced. Holds nothing when made from a null count, which
// is what the policies that do not count give, so they pay no atomic.
// Move-only; the count may be read and changed from any thread.
class OpenHold {
 public:
  OpenHold() = default;
  explicit OpenHold(std::shared_ptr<OpenCount> count) : count_(std::move(count)) {
    if (count_) count_->fetch_add(1, std::memory_order_relaxed);
  }
  OpenHold(OpenHold&& other) noexcept = default;
  OpenHold& operator=(OpenHold&& other) noexcept {
    if (this != &other) {
      release();
      count_ = std::move(other.count_);
    }
    return *this;
  }
  OpenHold(const OpenHold&) = delete;
  OpenHold& operator=(const OpenHold&) = delete;
  ~OpenHold() { release(); }

  explicit operator bool() const { return count_ != nullptr; }

 private:
  void release() {
    if (auto count = std::exchange(count_, nullptr)) count->fetch_sub(1, std::memory_order_relaxed);
  }

  std::shared_ptr<OpenCount> count_;
};

}  // namespace portlark::balancer
