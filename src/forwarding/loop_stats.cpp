/*
 * Keeps the counters of each loop and finds the set that belongs to a thread, an io_context or an
 * executor. A pair counts through the pointer Assign gives it until Release, while Take copies
 * everything for a reader. Forget moves the figures of idle endpoints into one sum, so a total
 * over a later copy does not shrink.
 */
#include "forwarding/loop_stats.h"

namespace portlark::balancer {

namespace asio = boost::asio;

namespace {

// The counters as a service of an Asio loop: made at the first use, gone
// with the loop, after the handlers its queue still held.
class StatsService final : public asio::execution_context::service {
 public:
  using key_type = StatsService;
  static inline asio::execution_context::id id;
  explicit StatsService(asio::execution_context& owner) : service(owner) {}
  LoopStats stats;

 private:
  // Nothing is torn down here: pairs destroyed while the loop shuts down its services may still
  // count.
  void shutdown() override {}
};

}  // namespace

void EndpointCounts::Add(const EndpointCounts& other) {
  open += other.open;
  connections += other.connections;
  sent += other.sent;
  received += other.received;
  for (size_t i = 0; i < kDialFailReasons; ++i) failed[i] += other.failed[i];
}

void TotalCounts::Add(const TotalCounts& other) {
  accepted += other.accepted;
  retried += other.retried;
  for (size_t i = 0; i < kEndReasons; ++i) ended[i] += other.ended[i];
}

LoopStats& LoopStats::ThisThread() {
  thread_local LoopStats stats;
  return stats;
}

LoopStats& LoopStats::Of(asio::io_context& loop) {
  return asio::use_service<StatsService>(static_cast<asio::execution_context&>(loop)).stats;
}

LoopStats& LoopStats::Of(const asio::any_io_executor& executor) {
  const auto* loop = executor.target<asio::io_context::executor_type>();
  return loop ? Of(loop->context()) : ThisThread();
}

EndpointCounts* LoopStats::Assign(uint64_t serial) {
  // A serial not seen before gets a zeroed entry here.
  EndpointCounts* counts = &endpoints_[serial];
  ++counts->open;
  return counts;
}

LoopStats::Copy LoopStats::Take() const {
  Copy copy{totals_, forgotten_, {}};
  copy.endpoints.reserve(endpoints_.size());
  for (const auto& [serial, counts] : endpoints_) copy.endpoints.emplace_back(serial, counts);
  return copy;
}

void LoopStats::Forget(const std::vector<uint64_t>& serials) {
  for (uint64_t serial : serials) {
    auto it = endpoints_.find(serial);
    // While open is not 0 a pair still points at this entry, and erasing it would leave that
    // pointer dangling; the serial has to be passed again later.
    if (it == endpoints_.end() || it->second.open != 0) continue;
    forgotten_.Add(it->second);
    endpoints_.erase(it);
  }
}

}  // namespace portlark::balancer
