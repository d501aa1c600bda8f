// One container-mode run: the Docker client, the private network, the
// balancer container(s), the event monitor, the update senders and the
// clean-up stack, with their life-cycle in one place. Its parts: set-up in
// setup.cpp, the events and re-syncs brought to the pool in run.cpp, the
// stop and clean-up in teardown.cpp. The containers of the pool and what
// the run attached are Membership's (membership.h); the balancer containers
// and their revival are BalancerContainers' (balancer_containers.h), each
// made by the launcher (launcher.h); where the run is between set-up and the
// end of its clean-up is Lifecycle's (lifecycle.h). The balancer is told of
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
// running tasks at their addresses there (ServiceTasks, service_tasks.h),
// listed again at the follower's call (swarm/follower.h) instead of the
// container monitor's events.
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

#include "container/balancer_containers.h"
#include "container/cleanup_stack.h"
#include "container/event_policy.h"
#include "container/lifecycle.h"
#include "container/membership.h"
#include "container/monitor.h"
#include "container/reconciler.h"
#include "container/service_tasks.h"
#include "container/update_client.h"
#include "docker/client.h"
#include "forwarding/proxy_protocol.h"
#include "network/network.h"
#include "swarm/follower.h"
#include "util/result.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
  util::Status setUpSteps();
  // The follower's list: brings the balancer to the service's tasks.
  void relist();
  // Revives the balancer container when it stopped; the time until which
  // updates to it keep trying (the epoch when it was not revived).
  std::chrono::steady_clock::time_point revive(const container::Pool& want);
  bool stopRequested() const;
  util::Status interrupted() const;

  // The pool, changed by the monitor's events and re-syncs.
  void onChange(const docker::Event& e, Change change);
  void resync();

  // The clean-up stack's one action: QuickTearDown by the stop's deadline.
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
  Lifecycle state_{kClosingBudget};
  std::optional<network::Network> network_;  // set by set-up; read by clean-up and the monitor
  std::unique_ptr<docker::JsonStream> events_;  // subscribed during set-up, handed to the monitor
  std::mutex updatesLock_;
  std::unique_ptr<UpdateClient> updates_;  // set by set-up under updatesLock_ (the stop stops it)
  std::string updateToken_;  // set by set-up, before any balancer container: each gets it, and updates_ sends it
  // What the balancer container is told, and the one place that tells it;
  // its sends use updates_, set before the first.
  container::Reconciler pool_;
  // Set by set-up once the network is known, before the clean-up stack
  // holds the tear-down: the containers the run attached, and its members.
  std::unique_ptr<Membership> members_;
  // Set by set-up with updates_, before the first balancer container.
  std::unique_ptr<BalancerContainers> balancers_;
  std::unique_ptr<Monitor> monitor_;  // once set-up has finished
  std::unique_ptr<swarm::Follower> follower_;  // a service run's, once set-up has finished
  std::optional<ServiceTasks> service_;        // a service run's; set by set-up before anything is made
  CleanupStack cleanup_;
};

}  // namespace portlark::container
