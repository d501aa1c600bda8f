// The one place that compares the pool the engine says the balancer should
// hold with what the balancer container has been told, and sends it the
// difference. A source of members (containers by filter and state, a
// service's tasks) works out what it wants and hands it here; it never
// tracks what was told itself.
//
// Every change goes out as one update (balancer::Message) through the send
// queues: the updates of one member reach the balancer in the order they
// were decided, while a slow one holds up no other member. What was told
// is changed when the update is queued, not when it is answered: a failed
// update is the sender's to report, and the next Reconcile() does not send
// it again unless the wanted address changes (or Restarted() says the
// balancer lost it).
#pragma once

#include "container/send_queues.h"
#include "update_service/message.h"
#include "util/int.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace portlark::container {

// Members of the pool: a member's id (a container's, a task's) -> its
// address as the balancer reaches it (the port is the reconciler's).
using Pool = std::map<std::string, std::string>;

class Reconciler {
 public:
  // Delivers one update to the balancer container and says what came of
  // it; blocks until then. Runs on a send thread: never two for one member
  // at once. While the update meets a balancer that does not listen and
  // `retryUntil` has not passed, it may be tried again.
  using Send = std::function<void(const balancer::Message& update, std::chrono::steady_clock::time_point retryUntil)>;

  // Members are told on `port`. `senders` threads deliver the updates.
  Reconciler(util::Int port, Send send, size_t senders = 4);
  ~Reconciler();  // Stop()
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // The balancer is to hold exactly `want`: a removal for each member told
  // and not wanted, an addition for each wanted one not told or told
  // another address; nothing for the rest. Any thread.
  void Reconcile(const Pool& want, std::chrono::steady_clock::time_point retryUntil = {});
  // One member is wanted at `address`, or not at all (nullopt); the others
  // stay as they are. True when an update was queued. Any thread.
  bool Want(const std::string& id, const std::optional<std::string>& address);
  // Whether `id` is told (in the pool as far as the balancer was told).
  bool Holds(const std::string& id) const;
  // What the balancer has been told.
  Pool Told() const;
  // A balancer container that (re)started holds `holds` from its command
  // line and nothing else: that is what it has been told now. Sends
  // nothing; the next Reconcile() sends the difference.
  void Restarted(Pool holds);

  // Waits until every update queued so far has been delivered.
  void Drain();
  // Drops the updates not yet sent, waits for those in delivery; later
  // changes are recorded but sent nowhere. Idempotent; any thread but a
  // send thread.
  void Stop();

 private:
  // Queues the update for `id`; lock_ held, so that the queue's order is
  // the order of the decisions.
  void send(const std::string& id, const std::string& address, bool remove,
            std::chrono::steady_clock::time_point retryUntil);

  const util::Int port_;
  const Send send_;
  mutable std::mutex lock_;
  Pool told_;  // guarded by lock_
  // After the fields its tasks read: its threads are joined first.
  SendQueues queues_;
};

}  // namespace portlark::container
