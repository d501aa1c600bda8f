// Following a Swarm service: the engine sends no task events, so the
// service's tasks are listed again at a short interval for as long as the
// run lasts, one list per interval however many service and node events
// came, and at once after the event stream was lost and opened again. The
// stream is read on a thread of its own and reopened with backoff when it
// ends or fails; the lists run on another, so that a stalled stream never
// holds up the pool.
#pragma once

#include "docker/client.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace portlark::swarm {

class Follower {
 public:
  // Lists the tasks and brings the pool to them; called on the list thread,
  // one call at a time, never after Stop() has returned.
  using List = std::function<void()>;

  // Reopening the stream waits `firstPause` after it ended, doubling up to
  // `longestPause` while opening fails.
  Follower(std::shared_ptr<docker::Client> client, List list,
           std::chrono::milliseconds interval = kListInterval,
           std::chrono::milliseconds firstPause = std::chrono::milliseconds(500),
           std::chrono::milliseconds longestPause = std::chrono::seconds(10));
  ~Follower();  // Stop()
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Follows `opened` (GET /events for services and nodes, subscribed before
  // the first list) and starts listing, the first list one interval from
  // now.
  void Start(std::unique_ptr<docker::JsonStream> opened);
  // Ends the read in progress and the waits, lets a list under way finish,
  // and joins both threads. Idempotent; any thread but the follower's own.
  void Stop();

  // A task going away leaves the pool within this, and the list is cheap
  // for a manager (one request).
  static constexpr std::chrono::milliseconds kListInterval{500};

 private:
  void readEvents(std::unique_ptr<docker::JsonStream> stream);
  // Reads until the stream ends or fails, or Stop(); false after Stop().
  bool follow(docker::JsonStream& stream);
  std::unique_ptr<docker::JsonStream> reopen();
  void listLoop();

  const std::shared_ptr<docker::Client> client_;
  const List list_;
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds firstPause_;
  const std::chrono::milliseconds longestPause_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;                 // guarded by lock_
  bool now_ = false;                      // guarded by lock_; list at once: the stream was opened again
  docker::JsonStream* current_ = nullptr;  // guarded by lock_; the stream being read, for Stop()
  std::thread events_;
  std::thread lists_;
};

}  // namespace portlark::swarm
