// The client side of the endpoint update protocol: POSTs of Messages to the
// balancer container's update port, published on a port of the Docker host,
// pipelined on a kept-alive connection so that a burst of updates (every
// container of a stopping stack leaving at once) goes out in one go.
#pragma once

#include "balancer/message.h"
#include "docker/canceller.h"
#include "util/int.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace portlark::cli {

// How an UpdateClient waits and spreads its POSTs.
struct UpdateClientOptions {
  // Each wait ends after this long: the name lookup with the connect,
  // writing the requests, and each answer after the one before it.
  std::chrono::milliseconds timeLimit{std::chrono::seconds(10)};
  // An answer that has not come after this long no longer holds the
  // updates of other containers: they go on another connection.
  std::chrono::milliseconds stall{std::chrono::seconds(1)};
  // Connections at most (one unless answers stall).
  size_t connections = 4;
};

class UpdateClient {
 public:
  using Clock = std::chrono::steady_clock;
  using Options = UpdateClientOptions;

  // Posts to http://<dockerHost, or 127.0.0.1 when empty>:<port>/, with
  // "Authorization: Bearer <token>" unless `token` is empty. The
  // connections are in `canceller`'s group (one of the client's own when
  // null): its Cancel() ends the POSTs as Stop() does.
  UpdateClient(std::string dockerHost, util::Int port, std::string token = {},
               std::shared_ptr<docker::Canceller> canceller = nullptr, Options options = {});
  ~UpdateClient();  // Stop(), and waits for the senders
  UpdateClient(const UpdateClient&) = delete;
  UpdateClient& operator=(const UpdateClient&) = delete;

  // A new balancer container publishes its update port on `port`; updates
  // not yet written go there. Any thread.
  void SetPort(util::Int port) { port_ = port; }
  util::Int Port() const { return port_; }

  // Queues a POST of `msg` as JSON and returns at once. The updates of one
  // container (msg.Endpoint.Id) reach the balancer in the order they were
  // posted; those of others may overtake a stalled one. The outcome is
  // logged: "Added <id> <addr>" or "Removed <id> <addr>" for a 200,
  // "Failed: <code> <reason>" for any other status, and the error followed
  // by "Set --docker-host flag to fix this." when no answer came (the advice
  // only while no POST of this client has ever been answered). While no
  // answer comes and `retryUntil` has not passed, the POST is tried again
  // (a balancer container that was just started may not listen yet); only
  // the last outcome is logged. Then `done` runs, on a sender thread, with
  // true for a 200. After Stop(), or once the canceller cancels, nothing
  // more is sent or logged, and `done` gets false. Any thread.
  void Post(const balancer::Message& msg, Clock::time_point retryUntil = Clock::time_point::min(),
            std::function<void(bool)> done = {});
  // Post() that waits for the outcome: true for a 200.
  bool Send(const balancer::Message& msg, Clock::time_point retryUntil = Clock::time_point::min());

  // Ends the POSTs in flight and the pauses between tries at once, through
  // the canceller (and so the other requests of its group); later Post()s
  // send nothing. For a run that stops. Any thread; idempotent.
  void Stop();

 private:
  struct Item {
    balancer::Message msg;
    Clock::time_point retryUntil;
    std::function<void(bool)> done;
    bool resent = false;      // written again once after a cut connection
    Clock::time_point notBefore;  // a pause between tries
  };
  struct Sender {
    bool busy = false;        // a batch of its own is in flight
    Clock::time_point moved;  // when it last wrote or was answered
  };
  // A batch for sender `lane`, or empty when it must wait (until `wakeAt`
  // when that is not max). Under lock_.
  std::vector<Item> takeBatch(size_t lane, Clock::time_point now, Clock::time_point& wakeAt);
  // Called by a sender thread for each item it is done with.
  void finish(Item& item, bool ok);
  void requeue(std::vector<Item> items);
  void laneLoop(size_t lane);
  bool stopped() const;

  const std::string host_;
  const std::string authorization_;  // the header's value; empty for none
  std::atomic<util::Int> port_;
  const Options options_;
  const std::shared_ptr<docker::Canceller> canceller_;
  std::atomic<bool> answered_{false};  // some POST got an answer: the host is reachable

  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool stopped_ = false;                        // guarded by lock_
  std::deque<Item> queue_;                      // guarded by lock_; not yet taken, in order
  std::map<std::string, size_t> inFlight_;      // guarded by lock_; ids with items taken, how many
  std::vector<Sender> senders_;                 // guarded by lock_; one per thread
  std::vector<std::thread> threads_;            // joined by the destructor
};

}  // namespace portlark::cli
