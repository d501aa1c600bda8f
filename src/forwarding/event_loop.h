// The balancer's data path on Linux: one loop per thread over an
// edge-triggered epoll set, where each socket is registered once for its
// whole life and nothing is re-armed per wait. A loop runs the watchers
// registered with it (listening sockets, connection pairs), a queue of
// deferred turns, a few timers and work posted from other threads.
#pragma once

#include "util/result.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace portlark::balancer {

// What a registered descriptor's readiness goes to; called on the loop's
// thread only. `tag` is the one given with the descriptor (0 or 1).
class Watcher {
 public:
  virtual void OnEvents(uint32_t events, uint32_t tag) = 0;
  // A turn asked for with EventLoop::Defer.
  virtual void OnTurn(uint32_t tag) = 0;
  // The loop is going away with the watcher still registered: an owned
  // watcher ends itself here (Register's `owned`).
  virtual void Abandon() {}

 protected:
  ~Watcher() = default;
};

class EventLoop {
 public:
  // A watcher's registration: a slot of the loop and the slot's generation,
  // so readiness reported for a slot that has been given up and taken again
  // since is told apart and dropped.
  using Token = uint64_t;
  using Clock = std::chrono::steady_clock;
  using TimerKey = std::pair<Clock::time_point, uint64_t>;

  // Makes the epoll set and the wake-up descriptor and starts the thread;
  // fails in the system's words when a descriptor cannot be had.
  static util::Result<std::unique_ptr<EventLoop>> Start();
  // Stops the thread and ends every owned watcher on it.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // From any thread: runs `work` on the loop soon. Work posted to a loop
  // that is stopping is dropped.
  void Post(std::function<void()> work);
  bool InLoop() const { return std::this_thread::get_id() == threadId_.load(); }
  // From any thread: how many owned watchers (connection pairs) the loop
  // holds now; a moment's figure.
  size_t OwnedWatchers() const { return owned_.load(std::memory_order_relaxed); }

  // The rest only on the loop's thread.
  Token Register(Watcher* watcher, bool owned);
  // Forgets the watcher: nothing of the loop calls it after this.
  void Unregister(Token token);
  // The watcher of a live registration, else null.
  Watcher* Find(Token token) const;
  // EPOLL_CTL_ADD of `fd` for `events`, reported to `token`'s watcher with
  // `tag`. Returns the system's failure.
  util::Status Add(int fd, uint32_t events, Token token, uint32_t tag);
  // EPOLL_CTL_DEL; failures (a descriptor already gone) are of no interest.
  void Remove(int fd);
  // Calls the watcher's OnTurn(tag) after the readiness now at hand has been
  // handed out, so other watchers get their turn first.
  void Defer(Token token, uint32_t tag);
  // Calls `fire` once at `after` from now, unless cancelled first.
  TimerKey After(Clock::duration after, std::function<void()> fire);
  void Cancel(const TimerKey& key);

 private:
  EventLoop(int epollFd, int wakeFd);
  void run();
  void runPosted();
  void runDeferred();
  void runTimers();
  int timeoutMs() const;

  struct Slot {
    Watcher* watcher = nullptr;
    uint32_t generation = 0;
    bool owned = false;
  };

  const int epollFd_;
  const int wakeFd_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> owned_{0};  // changed on the loop's thread only
  std::atomic<std::thread::id> threadId_{};
  std::thread thread_;

  std::mutex postedLock_;
  std::vector<std::function<void()>> posted_;  // guarded by postedLock_
  bool wakePending_ = false;                    // guarded by postedLock_

  // The loop's own; touched on its thread only.
  std::vector<Slot> slots_;
  std::vector<uint32_t> freeSlots_;
  std::vector<std::pair<Token, uint32_t>> deferred_;
  std::map<TimerKey, std::function<void()>> timers_;
  uint64_t nextTimer_ = 0;
};

// The loops of the balancer's data path, one per core this process may run
// on.
class EventLoops {
 public:
  // As many as can be started; none when not even one could (Failure()).
  EventLoops();
  size_t Size() const { return loops_.size(); }
  EventLoop& At(size_t i) { return *loops_[i]; }
  // Why no loop could be started; empty when some did.
  const std::string& Failure() const { return failure_; }

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::string failure_;
};

}  // namespace portlark::balancer
