// The event monitor of a run: reads the daemon's event
// stream on a thread of its own and hands each container event, decided by
// the event policy, to the run; when the stream ends or fails it logs that
// once, reconnects with backoff for as long as the run lasts, and asks the
// run to re-sync once it follows the stream again.
#pragma once

#include "container/event_policy.h"
#include "docker/client.h"
#include "docker/event.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace portlark::container {

class Monitor {
 public:
  // What the run does for the monitor; each is called on the monitor's
  // thread, one at a time.
  struct Hooks {
    // The container's event may change whether it is in the pool (Change::kConsider),
    // or takes it out (every other change but kNone).
    std::function<void(const docker::Event& e, Change change)> onChange;
    // The stream is open again after an outage: bring the pool to what
    // the daemon has now. Events that arrive meanwhile wait in the stream.
    std::function<void()> resync;
  };

  // Reconnecting waits `firstPause` after the stream ended, doubling up to
  // `longestPause` while opening it fails.
  Monitor(std::shared_ptr<docker::Client> client, Hooks hooks,
          std::chrono::milliseconds firstPause = std::chrono::milliseconds(500),
          std::chrono::milliseconds longestPause = std::chrono::seconds(10));
  ~Monitor();  // Stop()
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Follows `opened`, a stream subscribed before the run listed its
  // containers, so that no event between the list and the stream is lost.
  void Start(std::unique_ptr<docker::JsonStream> opened);
  // Ends the read in progress and any reconnecting, and waits for the
  // thread; the hook running at that moment finishes first. Idempotent; any
  // thread but the monitor's.
  void Stop();

 private:
  void run(std::unique_ptr<docker::JsonStream> stream);
  // Reads until the stream ends or fails, or Stop().
  void follow(docker::EventStream& stream);
  // Opens the stream again, pausing between attempts; nullptr after Stop().
  std::unique_ptr<docker::JsonStream> reopen();
  bool stopping();

  const std::shared_ptr<docker::Client> client_;
  const Hooks hooks_;
  const std::chrono::milliseconds firstPause_;
  const std::chrono::milliseconds longestPause_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;                // guarded by lock_
  docker::EventStream* current_ = nullptr;  // guarded by lock_; the stream being read, for Stop()
  std::thread thread_;
};

}  // namespace portlark::container
