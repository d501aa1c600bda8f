// The containers of a container-mode run, as its private network and its
// pool see them: which the run attached (the tear-down detaches them),
// which belong in the pool and at what address, and the detaches of those
// that stopped, each kept in order with that container's later looks.
//
// A label run's members are the containers that carry the label, found as
// they come; a name or id run's are the ones set-up listed (AddMember),
// fixed. A member is in the pool while it runs, is not paused, is healthy
// where it has a health check, and has not been sent its stop signal; it
// is attached from the moment it is a member, so that it joins the pool as
// soon as it serves.
//
// Departures are told to the balancer at once (a burst of deaths must not
// wait behind any detach); the detach follows on a queue of its own per
// container. A look at a container whose detach is queued or on its way
// waits behind it on that queue, so that it sees what the daemon did: an
// inspect made before the detach lands would see the container still
// attached and put it in the pool off the network. Each decision about a
// container is counted, and a look that a later event overtook tells the
// balancer nothing.
#pragma once

#include "container/event_policy.h"
#include "container/reconciler.h"
#include "container/send_queues.h"
#include "docker/client.h"
#include "docker/event.h"
#include "network/network.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace portlark::container {

class Membership {
 public:
  struct Config {
    std::shared_ptr<docker::Client> client;  // the run's, cut by its stop
    network::Network network;                // the run's private network (or a service's)
    bool byLabel = false;                    // members are found by label, else fixed by AddMember
    std::string label;                       // a label run's filter value ("key=value" or "key")
    // Whether the run is stopping: no detach or re-join starts then (the
    // tear-down detaches what is still recorded).
    std::function<bool()> stopping;
  };
  // What a re-sync found: the pool it wants, and the members left as the
  // balancer was told because a look at them waits behind their detach.
  struct Look {
    Pool want;
    std::set<std::string> asTold;
  };

  // The pool's decisions go to `pool`, which outlives this.
  Membership(Config config, Reconciler& pool);
  ~Membership();  // Stop()
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  // A name or id run's member. Set-up's thread, before the monitor starts.
  void AddMember(const std::string& id);
  // The name or id run's members.
  const std::set<std::string>& Members() const { return members_; }

  // Attaches the container to the network and records it for the
  // tear-down; recorded first, as an attach cut short may still be carried
  // out by the daemon. The daemon's refusal (and Podman's paused container)
  // records nothing. Set-up's thread, or the reconciling thread for a
  // balancer container made in a stopped one's place.
  util::Status Attach(const std::string& id);
  // Set-up's attach of one of the user's containers. When the daemon
  // refuses (a container on network "none" or "host", one it cannot
  // attach), logs "Skipping container <name>: it cannot join network
  // <network>: <error>" and gives false; a failure without the daemon's
  // answer is returned. Set-up's thread.
  util::Result<bool> Join(const std::string& id);

  // Brings the pool up to date for a container event (`change` is the
  // event policy's; never the balancer container's own). Monitor thread.
  void OnChange(const docker::Event& e, Change change);
  // The pool that `ids` (the listed or fixed members) want now; nullopt when
  // the run began to stop meanwhile. Monitor thread.
  std::optional<Look> LookAt(const std::vector<std::string>& ids);
  // Tells the balancer to hold `look.want`, with the members in
  // `look.asTold` as they were told; see Reconciler::Reconcile. Monitor
  // thread.
  void Reconcile(Look look, std::chrono::steady_clock::time_point retryUntil);

  // Every container the run attached and has not seen detached or removed
  // (the balancer containers too). Any thread.
  std::vector<std::string> Attached() const;
  // Drops the detaches and re-joins not yet started and waits for those
  // running; a detach left undone is the tear-down's (the container is
  // still recorded). Idempotent; any thread but a detach thread.
  void Stop();

 private:
  // The container's address when it belongs in the pool (it is a member
  // and can serve); attaches a member. Failures are logged.
  std::optional<std::string> poolAddress(const std::string& id);
  bool isMember(const std::string& id, const docker::ContainerInspect& inspect) const;
  // Whether `signal` is the container's stop signal (its StopSignal, else
  // SIGTERM).
  bool isStopSignal(const std::string& id, int signal);
  // Counts a decision about the container; its number.
  uint64_t decision(const std::string& id);
  // Looks at the container now, or behind its detach when one is queued or
  // on its way (monitor thread).
  void consider(const std::string& id);
  // Queues a look at the container behind its detach (monitor thread).
  void queueRejoin(const std::string& id);
  // A look queued behind a detach (detach thread); nothing when a later
  // event has decided since (`decision` was counted when it was queued).
  void rejoin(const std::string& id, uint64_t decision);
  // Tells the balancer what the look that counted `decision` found, unless
  // a later decision has been counted since.
  void decide(const std::string& id, uint64_t decision, const std::optional<std::string>& address);
  // Out of the pool: the balancer is told first; the detach (when
  // `detach`) follows on the container's queue.
  void leave(const std::string& id, bool detach);
  // The detach of a container that stopped, unless its start has been seen
  // since (`starts` is starts_[id] when it stopped).
  void detachStopped(const std::string& id, uint64_t starts);

  const Config config_;
  Reconciler& pool_;
  std::set<std::string> members_;  // name and id runs: set by set-up, read-only afterwards

  mutable std::mutex lock_;
  std::set<std::string> attached_;             // guarded by lock_; every container this run attached
  std::map<std::string, uint64_t> starts_;     // guarded by lock_; start events seen, per container
  std::map<std::string, uint64_t> decisions_;  // guarded by lock_; pool decisions counted, per container
  std::set<std::string> skipped_;              // guarded by lock_; containers that could not join, said once
  std::set<std::string> draining_;             // guarded by lock_; sent their stop signal, not yet dead
  // After the fields its tasks use: its threads are joined first.
  SendQueues detaches_{2};
};

}  // namespace portlark::container
