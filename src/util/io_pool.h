// A pool of event loops, one io_context per thread, so that each connection
// lives on one loop and needs no locking of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace portlark::util {

class IoPool {
 public:
  // `threads` == 0 means one per hardware thread. The loops start running
  // at once and keep running until Stop() or destruction.
  explicit IoPool(size_t threads = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The loops in turn; safe from any thread.
  boost::asio::io_context& Next();
  boost::asio::any_io_executor NextExecutor() { return Next().get_executor(); }
  size_t Size() const { return contexts_.size(); }
  // Loop `i` (< Size()); safe from any thread.
  boost::asio::io_context& At(size_t i) { return *contexts_[i]; }

  // Stops every loop and joins its thread. Idempotent; not from a pool thread.
  void Stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

}  // namespace portlark::util
