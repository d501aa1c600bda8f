// Work kept in order per key and run side by side across keys: the updates
// for one container reach the balancer container in the order of their
// events, while a slow one holds up no other container.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace portlark::container {

class SendQueues {
 public:
  // `workers` threads run the tasks; at most one task per key runs at a time.
  explicit SendQueues(size_t workers = 4);
  ~SendQueues();  // Stop()
  SendQueues(const SendQueues&) = delete;
  SendQueues& operator=(const SendQueues&) = delete;

  // Queues `task` behind the earlier tasks of `key`. Dropped after Stop().
  void Push(const std::string& key, std::function<void()> task);
  // Whether a task of `key` is queued or running. Only the pushing thread
  // can rely on a false answer staying true: nothing else adds tasks.
  bool Pending(const std::string& key);
  // Waits until every task queued so far has run (for tests and orderly ends).
  void Drain();
  // Drops the tasks not yet started, waits for those running and joins the
  // workers. Idempotent.
  void Stop();

 private:
  void work();

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, std::deque<std::function<void()>>> queues_;  // guarded by lock_
  std::deque<std::string> ready_;  // keys with tasks and none running; guarded by lock_
  std::map<std::string, bool> busy_;  // keys whose task is running; guarded by lock_
  size_t running_ = 0;                // guarded by lock_
  bool stopping_ = false;             // guarded by lock_
  std::vector<std::thread> workers_;  // joined by Stop()
};

}  // namespace portlark::container
