// The client side of the endpoint update protocol: one POST of a Message to
// the balancer container's update port, published on a port of the Docker
// host, each on a connection of its own made by docker/ (Dial), in a
// canceller's group that Stop() cuts.
#pragma once

#include "docker/canceller.h"
#include "update_service/message.h"
#include "util/int.h"
#include "util/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace portlark::container {

class UpdateClient {
 public:
  // Posts to http://<dockerHost, or 127.0.0.1 when empty>:<port>/, with
  // "Authorization: Bearer <token>" unless `token` is empty. Each exchange,
  // the name lookup included, ends after `timeLimit`.
  UpdateClient(std::string dockerHost, util::Int port, std::string token = {},
               std::chrono::milliseconds timeLimit = std::chrono::seconds(10));

  // A new balancer container publishes its update port on `port`. Any thread.
  void SetPort(util::Int port) { port_ = port; }
  util::Int Port() const { return port_; }
  // The host it posts to: the Docker host's, or 127.0.0.1.
  const std::string& Host() const { return host_; }

  // POSTs `msg` as JSON and logs the outcome: "Added <id> <addr>" or
  // "Removed <id> <addr>" for a 200, "Failed: <code> <reason>" for any other
  // status, and the error followed by "Set --docker-host flag to fix this."
  // when no response came (the advice only while no POST of this client
  // has ever been answered). While no response comes and `retryUntil` has not
  // passed, the POST is tried again (a balancer container that was just
  // started may not listen yet); only the last outcome is logged. True for a
  // 200. Blocks the calling thread; any thread. After Stop(), false at
  // once, and nothing is logged.
  bool Send(const balancer::Message& msg,
            std::chrono::steady_clock::time_point retryUntil = std::chrono::steady_clock::time_point::min()) const;

  // Waits until the update service answers at all (GET /endpoints; any
  // status counts), for a balancer container that was just started. Until
  // the program inside listens, its published port refuses the connection
  // (Podman's port rules) or takes it and closes it unanswered (Docker's
  // proxy): those are tried again every 200 ms until `until`, and when that
  // passes the last of them is logged as Send() logs a failure. Anything
  // else is not that moment and ends the wait at once, unlogged (no answer
  // within 2 s, a name that does not resolve): the updates say what they
  // meet. True once answered. The answer does not count as an update's for
  // Send()'s advice. After Stop(), false at once. Blocks the calling
  // thread; any thread.
  bool WaitUntilAnswering(std::chrono::steady_clock::time_point until) const;

  // Ends the POSTs in flight and the pauses between tries at once; later
  // Send()s send nothing. For a run that stops. Any thread; idempotent.
  void Stop();

 private:
  bool stopped() const;
  // The outcome of a failed exchange, logged: the error, and the advice
  // while no update was ever answered.
  void logUnanswered(const util::Error& error) const;
  // Pauses between tries; false when Stop() came meanwhile.
  bool pause() const;
  const std::string host_;
  const std::string authorization_;  // the header's value; empty for none
  std::atomic<util::Int> port_;
  const std::chrono::milliseconds timeLimit_;
  mutable std::atomic<bool> answered_{false};  // some POST got a response: the host is reachable
  mutable std::mutex lock_;
  mutable std::condition_variable stopping_;
  bool stopped_ = false;                                        // guarded by lock_
  // Every exchange's connection, from before it connects: Stop() ends them.
  const std::shared_ptr<docker::Canceller> requests_ = std::make_shared<docker::Canceller>();
};

}  // namespace portlark::container
