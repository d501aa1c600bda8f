// One container-mode run: the Docker client, the private network, the
// balancer container(s), the event monitor, the update senders and the
// clean-up stack, with their life-cycle in one place. Its parts live in
// files of their own: set-up in setup.cpp, the pool (events, re-syncs,
// revival) in run.cpp, the stop and clean-up in teardown.cpp; every balancer
// container is made by the launcher (launcher.h), the balancer is told of
// the pool only by the reconciler (reconciler.h), and what is left at the
// end is taken down by QuickTearDown (quick_teardown.h).
//
//   SetUp() on the main thread: client, image, what ended runs left
//     (leftovers.h), network, the event stream (subscribed before the list),
//     the filtered containers attached (one that cannot join is skipped with
//     a line), the balancer container created, attached and started, its
//     update service answering (or said not to), the monitor started, the
//     "Forwarding" line.
//
// A service filter's run is a Swarm service's: before anything is made, the
// daemon must be a swarm manager, the service must exist and be on an
// attachable overlay network; the balancer container joins that network
// (the user's, never changed nor removed) and the pool is the service's
// running tasks at their addresses there, listed again by the follower
// (swarm/follower.h) instead of the container monitor.
//
// The pool: a label filter's members are the labelled containers, found as
// they come; a name or id filter's are the containers listed at start,
// fixed. Either way a member is in the pool while it runs, is not paused, is
// healthy where it has a health check, and has not been sent its stop
// signal. The balancer container is watched too: when it dies it is started
// again (or replaced) and told the whole pool. Each object
//     is pushed on the clean-up stack as soon as it exists, and carries the
//     run's labels (run_owner.h) so that a later run finds it if this one
//     cannot take it down.
//   Interrupt() on the trap's thread: every request in flight is cut at once
//     (set-up's, the monitor's, the senders'), and the clean-up runs.
//   CleanUp() on the fatal path after a failed SetUp().
//
// Clean-up (QuickTearDown, within kClosingBudget of the signal): the user's
// containers are detached first, then the run's own, then the network is
// removed while each balancer container is killed and kept when set-up had
// finished, or removed when the run never got that far. What is left is
// said by name, and the clean-up reports whether anything was.
#pragma once

#include "container/cleanup_stack.h"
#include "container/event_policy.h"
#include "container/launcher.h"
#include "container/monitor.h"
#include "container/reconciler.h"
#include "container/send_queues.h"
#include "container/update_client.h"
#include "docker/client.h"
#include "forwarding/proxy_protocol.h"
#include "network/network.h"
#include "swarm/follower.h"
#include "util/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace portlark::container {

// What the operator asked for.
struct Settings {
  util::Int HostPort = 0;       // published by the balancer container
  util::Int ContainerPort = 0;  // the members' port
  std::string Filter;           // "id", "name" or "label"
  std::string FilterValue;
  std::string Policy = "random";
  balancer::ProxyProtocol ProxyProtocol = balancer::ProxyProtocol::kOff;  // the balancer's to its members
  std::string DockerHost;  // where the update port is reached; empty: 127.0.0.1
};

class ContainerRun {
 public:
  explicit ContainerRun(Settings settings);
  ~ContainerRun();
  ContainerRun(const ContainerRun&) = delete;
  ContainerRun& operator=(const ContainerRun&) = delete;

  // Sets the run up as described above. The error that ends the run
  // (printed by the caller), or one that only says Interrupt() stopped it.
  // Called once.
  util::Status SetUp();
  // Stops whatever runs and cleans up; returns once the clean-up is done,
  // within kClosingBudget and a little more at worst. True when nothing of
  // the run is left on the Docker host. Any thread; runs the clean-up once
  // however often it is called (later calls give its result too).
  // `closing`: the console is going away and the system ends the process
  // soon, so set-up's cut request is said to be left unfinished.
  bool Interrupt(bool closing = false);
  // The fatal path after SetUp() failed: the clean-up, once; as Interrupt().
  bool CleanUp();

  // Everything from the signal to the end of the clean-up (Windows ends the
  // process about five seconds after a console closes, and an operator's
  // Ctrl-C should not wait longer), and the time each later stage of the
  // clean-up is kept, so that stalled requests of one stage leave time for
  // the next.
  static constexpr std::chrono::milliseconds kClosingBudget{4000};
  static constexpr std::chrono::milliseconds kClosingStageReserve{500};
  // How long a balancer container that was just (re)started is given to
  // listen: set-up waits for its update service that long, and a revival's
  // updates keep trying.
  static constexpr std::chrono::seconds kBalancerStartGrace{20};

 private:
  struct Balancer {
    std::string id;
    bool started = false;
    std::map<std::string, std::string> destinations;  // what its command line told it: id -> address
  };

  util::Status setUpSteps();
  // A service run's checks and choices, before anything is made: the
  // manager, the service, its network.
  util::Status chooseService();
  // A service run's pool now, from one list of its tasks; nullopt when the
  // list failed (logged once per outage).
  std::optional<container::Pool> listTasks();
  // The follower's list: brings the balancer to the service's tasks.
  void relist();
  // Brings the balancer container (revived when it stopped) to `want`, but
  // for the members in `asTold`, which stay as the balancer was told (their
  // re-join is queued and decides for them).
  void reconcile(container::Pool want, const std::set<std::string>& asTold = {});
  bool stopRequested();
  util::Status interrupted() const;

  // Attaches the container and records it for the tear-down.
  util::Status attach(const std::string& id);
  // Attaches one of the user's containers. When the daemon refuses (a
  // container on network "none" or "host", one it cannot attach), logs
  // "Skipping container <name>: it cannot join network <network>: <error>"
  // and gives false; a failure without the daemon's answer is returned.
  util::Result<bool> join(const std::string& id);
  // The container's address when it belongs in the pool (it is a member
  // and can serve); attaches a member. Failures are logged.
  std::optional<std::string> poolAddress(const std::string& id);
  bool isMember(const std::string& id, const docker::ContainerInspect& inspect) const;
  // The pool, changed by the monitor's events and re-syncs.
  void onChange(const docker::Event& e, Change change);
  // Whether the container belongs in the pool, looked at now, or behind its
  // detach when one is queued or on its way (monitor thread).
  void consider(const std::string& id);
  // A consideration queued behind a detach (detach thread); nothing when a
  // later event has decided since (`decision` is decisions_[id] when queued).
  void rejoin(const std::string& id, uint64_t decision);
  // Tells the balancer what the look that counted `decision` found, unless a
  // later decision has been counted since.
  void decide(const std::string& id, uint64_t decision, const std::optional<std::string>& address);
  void resync();
  // Out of the pool: the balancer is told first, the detach (when `detach`)
  // follows off the monitor's path, so that a burst of deaths reaches the
  // balancer at once.
  void leave(const std::string& id, bool detach);
  // The detach of a container that stopped, unless its start has been seen
  // since (`starts` is starts_[id] when it stopped).
  void detachStopped(const std::string& id, uint64_t starts);
  // Whether `signal` is the container's stop signal (its StopSignal, else
  // SIGTERM).
  bool isStopSignal(const std::string& id, int signal);
  // Starts the balancer container again when it stopped (the daemon
  // restarted), or makes a new one (forwarding to `want`) when it cannot
  // start or is gone; true when it did, and pool_ knows what the new start
  // holds. A look at it that fails changes nothing (said once).
  bool reviveBalancer(const container::Pool& want);
  // launcher_'s Launch(), and a create that the stop cut short said: the
  // daemon may make it all the same.
  util::Result<std::string> launchBalancer(util::Int updatePort,
                                           const std::vector<std::pair<std::string, std::string>>& destinations);

  // The clean-up stack's one action: QuickTearDown by deadline_.
  void tearDown();

  const Settings conf_;
  const bool byLabel_;
  const bool bySwarm_;
  // Set-up's and the monitor's requests: the stop cuts the monitor's short,
  // and set-up's too when the console is closing.
  const std::shared_ptr<docker::Canceller> requests_ = std::make_shared<docker::Canceller>();
  std::shared_ptr<docker::Client> client_;   // set by set-up before anything else uses it; in requests_
  std::shared_ptr<docker::Client> cleanupClient_;  // set with client_; the same, outside requests_
  const std::map<std::string, std::string> labels_;  // on every object the run makes
  std::optional<network::Network> network_;  // set by set-up; read by clean-up and the monitor
  std::unique_ptr<docker::JsonStream> events_;  // subscribed during set-up, handed to the monitor
  std::unique_ptr<UpdateClient> updates_;       // set by set-up under lock_ (Interrupt() stops it)
  std::string updateToken_;  // set by set-up, before any balancer container: each gets it, and updates_ sends it
  std::unique_ptr<Launcher> launcher_;  // set by set-up with the token, before the first balancer container
  // What the balancer container is told, and the one place that tells it;
  // its sends use updates_, set before the first.
  container::Reconciler pool_;
  container::SendQueues detaches_{2};  // the detaches of containers that stopped
  std::unique_ptr<Monitor> monitor_;  // once set-up has finished
  std::unique_ptr<swarm::Follower> follower_;  // a service run's, once set-up has finished
  std::optional<docker::Service> service_;     // a service run's; set by set-up
  std::string serviceNetwork_;   // a service run's: the network's name as the service named it, for messages
  bool listFailing_ = false;     // follower's list thread only: the last list of tasks failed (said once)
  size_t offNetwork_ = 0;        // follower's list thread only: running tasks without an address on the network
  // The thread that reconciles (the monitor's, a service run's list thread)
  // only: the last look at the balancer container failed (said once).
  bool balancerUnseen_ = false;
  std::set<std::string> members_;     // name and id runs: the containers listed at start; set by set-up
  CleanupStack cleanup_;

  std::mutex lock_;
  std::condition_variable setUpOver_;
  bool stopping_ = false;                     // guarded by lock_
  bool setUpRunning_ = false;                 // guarded by lock_
  bool setUpDone_ = false;                    // guarded by lock_; SetUp() finished (or never will run again)
  bool setUpComplete_ = false;                // guarded by lock_; it succeeded
  // guarded by lock_; set by the stop: the clean-up ends by then
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  // guarded by lock_; a request cut short by the stop may have made something
  bool cutChange_ = false;
  bool complete_ = true;                      // guarded by lock_; the clean-up left nothing
  docker::JsonStream* inFlight_ = nullptr;    // guarded by lock_; a pull to abandon on Interrupt()
  std::set<std::string> attached_;            // guarded by lock_; every container this run attached
  std::map<std::string, uint64_t> starts_;    // guarded by lock_; start events seen, per container
  std::vector<Balancer> balancers_;           // guarded by lock_; every balancer container made, last is current
  // guarded by lock_; pool decisions counted per container: a look at one
  // that a later event overtook tells nothing
  std::map<std::string, uint64_t> decisions_;
  std::set<std::string> skipped_;             // guarded by lock_; containers that could not join, said once
  std::set<std::string> draining_;            // guarded by lock_; sent their stop signal, not yet dead
};

}  // namespace portlark::container
