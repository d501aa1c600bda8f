/*
 * Runs a fixed set of I/O contexts, one thread each, and hands them out in turn; work guards keep
 * idle contexts running until Stop() ends and joins them.
 */
#include "util/io_pool.h"

namespace portlark::util {

IoPool::IoPool(size_t threads) {
  // hardware_concurrency() may return 0; at least one context is needed, as Next() takes a
  // remainder by their number.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < threads; ++i) {
    // Concurrency hint 1: each context is run by exactly one thread.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Without outstanding work or a guard, run() would return at once and its thread would end.
    guards_.emplace_back(contexts_.back()->get_executor());
  }
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] { c->run(); });
  }
}

IoPool::~IoPool() { Stop(); }

boost::asio::io_context& IoPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoPool::Stop() {
  guards_.clear();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Leaves nothing to join when the destructor calls Stop() again.
  threads_.clear();
}

}  // namespace portlark::util
