/*
 * Worker threads take keys, not tasks, from one ready list, run the oldest task of the key and put
 * the key back if more are waiting. A key with tasks is thus either in the ready list once or
 * being run, which keeps its tasks in order. One condition variable serves both the workers and
 * Drain(), so changes wake all waiters.
 */
#include "container/send_queues.h"

namespace portlark::container {

SendQueues::SendQueues(size_t workers) {
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

SendQueues::~SendQueues() { Stop(); }

void SendQueues::Push(const std::string& key, std::function<void()> task) {
  {
    std::lock_guard hold(lock_);
    if (stopping_) return;
    auto& queue = queues_[key];
    queue.push_back(std::move(task));
    // A key whose task runs goes back to ready_ when that task is done.
    if (queue.size() == 1 && !busy_[key]) ready_.push_back(key);
  }
  changed_.notify_all();
}

bool SendQueues::Pending(const std::string& key) {
  std::lock_guard hold(lock_);
  if (busy_.count(key)) return true;
  auto found = queues_.find(key);
  return found != queues_.end() && !found->second.empty();
}

void SendQueues::Drain() {
  std::unique_lock hold(lock_);
  // No queue needs looking at: a key with waiting tasks is in ready_ or has a task counted in
  // running_.
  changed_.wait(hold, [&] { return stopping_ || (ready_.empty() && running_ == 0); });
}

void SendQueues::Stop() {
  {
    std::lock_guard hold(lock_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    queues_.clear();
    ready_.clear();
  }
  changed_.notify_all();
  // Joined without lock_, which a worker needs again after its task before it can see stopping_
  // and return.
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  std::lock_guard hold(lock_);
  workers_.clear();
}

void SendQueues::work() {
  std::unique_lock hold(lock_);
  while (true) {
    changed_.wait(hold, [&] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    auto& queue = queues_[key];
    std::function<void()> task = std::move(queue.front());
    queue.pop_front();
    busy_[key] = true;
    ++running_;
    hold.unlock();
    task();
    hold.lock();
    --running_;
    busy_.erase(key);
    if (!stopping_) {
      // Looked up afresh, since Stop() may have cleared queues_ while the task ran unlocked.
      auto found = queues_.find(key);
      if (found != queues_.end() && !found->second.empty()) {
        ready_.push_back(key);
      } else if (found != queues_.end()) {
        queues_.erase(found);
      }
    }
    changed_.notify_all();
  }
}

}  // namespace portlark::container
