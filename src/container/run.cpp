#include "container/run.h"

#include "balancer/update_service.h"
#include "container/container.h"
#include "container/image.h"
#include "container/leftovers.h"
#include "container/quick_teardown.h"
#include "docker/client.h"
#include "swarm/selection.h"
#include "util/log.h"
#include "util/print.h"
#include "util/process_identity.h"
#include "util/secret.h"
#include "util/util.h"

namespace portlark::container {
namespace {

// How long updates after a balancer container's (re)start keep trying while
// the program inside does not listen yet.
constexpr std::chrono::seconds kBalancerStartGrace{20};
// About 238 bits: no one guesses it.
constexpr size_t kUpdateTokenChars = 40;

// The monitor's failures, but for its requests cut short by the stop: the
// run is ending and they say nothing new.
void logFailure(const util::Error& error) {
  if (!docker::IsCancelled(error)) util::Log(error.Message());
}

}  // namespace

ContainerRun::ContainerRun(Settings settings)
    : conf_(std::move(settings)),
      byLabel_(conf_.Filter == "label"),
      bySwarm_(conf_.Filter == "service"),
      labels_(RunLabels(ThisRun())),
      pool_(conf_.ContainerPort, [this](const balancer::Message& update, std::chrono::steady_clock::time_point until) {
        (void)updates_->Send(update, until);
      }) {}

ContainerRun::~ContainerRun() {
  if (monitor_) monitor_->Stop();
  if (follower_) follower_->Stop();
  pool_.Stop();
  detaches_.Stop();
}

bool ContainerRun::stopRequested() {
  std::lock_guard hold(lock_);
  return stopping_;
}

util::Status ContainerRun::interrupted() const { return util::Error("interrupted"); }

util::Status ContainerRun::SetUp() {
  {
    std::lock_guard hold(lock_);
    setUpRunning_ = true;
  }
  auto status = setUpSteps();
  {
    std::lock_guard hold(lock_);
    setUpRunning_ = false;
    setUpDone_ = true;
    setUpComplete_ = status.ok();
  }
  setUpOver_.notify_all();
  return status;
}

util::Status ContainerRun::attach(const std::string& id) {
  // Recorded first: an attach cut short by the stop, or by its deadline,
  // may still be carried out by the daemon, and the tear-down then detaches
  // it (one that is not attached is skipped there).
  {
    std::lock_guard hold(lock_);
    attached_.insert(id);
  }
  auto connected = network_->ConnectContainer(id);
  if (!connected && (docker::DaemonStatus(connected.error()) != 0 || docker::IsKeptPaused(connected.error()))) {
    std::lock_guard hold(lock_);
    attached_.erase(id);
  }
  return connected;
}

util::Result<bool> ContainerRun::join(const std::string& id) {
  auto attached = attach(id);
  if (attached) return true;
  // Without the daemon's answer nothing is known of the container; a paused
  // one on Podman is left alone.
  if (docker::DaemonStatus(attached.error()) == 0 && !docker::IsKeptPaused(attached.error())) return attached.error();
  std::string name = id.substr(0, 12);
  if (auto inspect = client_->ContainerInspectById(id); inspect && !inspect->name.empty()) name = inspect->name;
  util::Log("Skipping container " + name + ": it cannot join network " + network_->Name() + ": " +
            attached.error().Message());
  return false;
}

util::Status ContainerRun::setUpSteps() {
  if (stopRequested()) return interrupted();
  // In the stop's group from the first request on: the version check too.
  auto made = docker::Client::FromEnvironment(requests_);
  if (!made) return made.error();
  client_ = std::move(*made);
  cleanupClient_ = client_->WithCanceller(nullptr);

  if (stopRequested()) return interrupted();
  if (bySwarm_) {
    if (auto chosen = chooseService(); !chosen) return chosen;
    if (stopRequested()) return interrupted();
  }
  auto pulled = pullImage(*client_, [this](docker::JsonStream* stream) {
    std::lock_guard hold(lock_);
    inFlight_ = stream;
    if (stream && stopping_) stream->Cancel();
  });
  if (stopRequested()) return interrupted();
  if (!pulled) return pulled;

  // Before anything of this run exists, and before the port is asked for.
  if (auto cleared = ClearLeftovers(*client_, ThisRun(), util::ProcessStartTime); !cleared) return cleared;
  if (stopRequested()) return interrupted();

  // A service run's network is the service's, chosen above.
  if (!bySwarm_) {
    auto net = network::Create(client_, labels_);
    if (!net) return net.error();
    network_.emplace(std::move(*net));
  }
  cleanup_.Push([this] { tearDown(); });
  if (stopRequested()) return interrupted();

  // Subscribed before the list, so a container that starts in between is
  // seen by the monitor.
  auto opened = bySwarm_ ? client_->EventsOf({"service", "node"}) : client_->Events();
  if (!opened) return opened.error();
  events_ = std::move(*opened);

  std::map<std::string, std::string> found;                    // id -> address
  std::vector<std::pair<std::string, std::string>> ordered;    // the same, in the daemon's order
  if (bySwarm_) {
    auto tasks = client_->TaskList(service_->id);
    if (!tasks) return tasks.error();
    found = swarm::PoolOf(*tasks, network_->ID());
    ordered.assign(found.begin(), found.end());
  }
  auto ids = bySwarm_ ? util::Result<std::vector<std::string>>(std::vector<std::string>())
                      : client_->ContainerList(conf_.Filter, conf_.FilterValue);
  if (!ids) return ids.error();
  bool skipped = false;
  for (const auto& id : *ids) {
    if (stopRequested()) return interrupted();
    if (byLabel_) {
      // The same rule as the monitor's: the pool holds containers that carry
      // the label and can serve.
      auto inspect = client_->ContainerInspectById(id);
      if (!inspect) return inspect.error();
      if (!LabelMatches(inspect->labels, conf_.FilterValue)) continue;
    }
    if (!byLabel_) members_.insert(id);
    auto joined = join(id);
    if (!joined) return joined.error();
    if (!*joined) {
      skipped_.insert(id);
      skipped = true;
      continue;
    }
    auto inspect = client_->ContainerInspectById(id);
    if (!inspect) return inspect.error();
    auto ip = ipOn(*inspect, *network_);
    if (!ip) return ip.error();
    // A member that cannot serve now joins when it can.
    if (!Serves(*inspect)) continue;
    found[id] = *ip;
    ordered.emplace_back(id, *ip);
  }
  if (!byLabel_ && !bySwarm_ && (ids->empty() || (skipped && found.empty() && members_.size() == skipped_.size()))) {
    if (skipped) return util::Error("No container with " + conf_.Filter + "=" + conf_.FilterValue + " can join the pool.");
    return util::Error("Container with " + conf_.Filter + "=" + conf_.FilterValue + " not found.");
  }
  if (stopRequested()) return interrupted();

  auto endpointPort = util::RandomPort();
  if (!endpointPort) return endpointPort.error();
  // Every local user can reach the published update port; only this run may
  // change the pool.
  auto token = util::RandomSecret(kUpdateTokenChars);
  if (!token) return token.error();
  updateToken_ = std::move(*token);
  {
    // Interrupt() stops it from the trap's thread.
    std::lock_guard hold(lock_);
    updates_ = std::make_unique<UpdateClient>(conf_.DockerHost, *endpointPort, updateToken_);
  }

  auto launched = launchBalancer(*endpointPort, ordered);
  if (!launched) return launched.error();
  // It starts with them on its command line.
  pool_.Restarted(found);
  if (stopRequested()) return interrupted();
  // "Forwarding" once the balancer can be told of changes: the first update
  // would otherwise meet a port that is published before the program inside
  // listens. One that does not answer is said, and the run goes on: the
  // balancer forwards to the pool it was started with.
  (void)updates_->WaitUntilAnswering(std::chrono::steady_clock::now() + kBalancerStartGrace);
  // An interrupt that came during the last request: the trap's clean-up
  // takes it from here, and nothing more is printed or started.
  if (stopRequested()) return interrupted();

  const std::string route =
      "Forwarding " + std::to_string(conf_.HostPort) + " to " + std::to_string(conf_.ContainerPort);
  if (bySwarm_) {
    follower_ = std::make_unique<swarm::Follower>(client_, [this] { relist(); });
    follower_->Start(std::move(events_));
    util::PrintOut(route + " in service " + service_->name + " on network " + network_->Name() + "\n");
    return {};
  }
  monitor_ = std::make_unique<Monitor>(
      client_, Monitor::Hooks{[this](const docker::Event& e, Change change) { onChange(e, change); },
                              [this] { resync(); }});
  monitor_->Start(std::move(events_));
  if (byLabel_) {
    util::PrintOut(route + " in containers with label=" + conf_.FilterValue + "\n");
  } else {
    util::PrintOut(route + " in container " + conf_.FilterValue + "\n");
  }
  return {};
}

bool ContainerRun::Interrupt(bool closing) {
  {
    std::unique_lock hold(lock_);
    stopping_ = true;
    if (!deadline_) deadline_ = std::chrono::steady_clock::now() + kClosingBudget;
    if (inFlight_) inFlight_->Cancel();
    // Whatever set-up, the monitor and the senders wait for is cut at once:
    // a daemon that does not answer would otherwise hold the clean-up for a
    // request's whole deadline.
    if (setUpRunning_ && !setUpDone_) {
      const bool changing = requests_->ChangeInFlight();
      cutChange_ = cutChange_ || changing;
      if (closing) {
        util::Log(changing ? "Cleanup ran out of time: the request that set-up was waiting for was cut short; "
                             "what it was making may be left on the Docker host."
                           : "Cleanup ran out of time: the request that set-up was waiting for was cut short.");
      } else if (changing) {
        util::Log("Interrupted: the request that set-up was waiting for was cut short; what it was making may be "
                  "left on the Docker host until the next run.");
      }
    }
    requests_->Cancel();
    if (updates_) updates_->Stop();
    setUpOver_.wait(hold, [&] { return setUpDone_ || !setUpRunning_; });
  }
  return CleanUp();
}

bool ContainerRun::CleanUp() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
    if (!deadline_) deadline_ = std::chrono::steady_clock::now() + kClosingBudget;
  }
  // Nothing may attach or tell while the run is taken down.
  requests_->Cancel();
  if (monitor_) monitor_->Stop();
  if (follower_) follower_->Stop();
  if (updates_) updates_->Stop();
  pool_.Stop();
  // A detach left undone is the tear-down's: the container is still recorded.
  detaches_.Stop();
  cleanup_.Run();
  std::lock_guard hold(lock_);
  return complete_ && !cutChange_;
}

void ContainerRun::tearDown() {
  TearDownTargets targets;
  targets.networkId = network_->ID();
  targets.networkName = network_->Name();
  targets.networkIsTheUsers = bySwarm_;
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard hold(lock_);
    deadline = *deadline_;
    std::set<std::string> ours;
    for (const auto& b : balancers_) {
      ours.insert(b.id);
      // A run that got going keeps its killed balancer container, as the
      // operator may look at it; one that never did leaves nothing.
      targets.balancers.push_back({b.id, setUpComplete_ && b.started});
    }
    for (const auto& id : attached_) {
      if (!ours.count(id)) targets.containers.push_back(id);
    }
  }
  auto report = QuickTearDown(cleanupClient_, targets, deadline, kClosingStageReserve);
  std::lock_guard hold(lock_);
  complete_ = report.complete;
}

std::optional<std::string> ContainerRun::poolAddress(const std::string& id) {
  // A name or id run's set is known without asking.
  if (!byLabel_ && !members_.count(id)) return std::nullopt;
  auto inspect = client_->ContainerInspectById(id);
  if (!inspect) {
    logFailure(inspect.error());
    return std::nullopt;
  }
  if (!isMember(id, *inspect)) return std::nullopt;
  // Attached as soon as it is a member, so that it can join the moment it
  // serves.
  if (!attachedTo(*inspect, *network_)) {
    // One that could not join is tried again on its next event, but said once.
    if (auto attached = attach(id); !attached) {
      if (docker::DaemonStatus(attached.error()) == 0 && !docker::IsKeptPaused(attached.error())) {
        logFailure(attached.error());
      } else if (skipped_.insert(id).second) {
        util::Log("Skipping container " + (inspect->name.empty() ? id.substr(0, 12) : inspect->name) +
                  ": it cannot join network " + network_->Name() + ": " + attached.error().Message());
      }
      return std::nullopt;
    }
    skipped_.erase(id);
    inspect = client_->ContainerInspectById(id);
    if (!inspect) {
      logFailure(inspect.error());
      return std::nullopt;
    }
  }
  auto ip = ipOn(*inspect, *network_);
  if (!ip) {
    logFailure(ip.error());
    return std::nullopt;
  }
  if (!Serves(*inspect) || draining_.count(id)) return std::nullopt;
  return *ip;
}

bool ContainerRun::isMember(const std::string& id, const docker::ContainerInspect& inspect) const {
  return byLabel_ ? LabelMatches(inspect.labels, conf_.FilterValue) : members_.count(id) > 0;
}

void ContainerRun::onChange(const docker::Event& e, Change change) {
  if (stopRequested()) return;
  const std::string& id = e.id;
  std::string balancerId;
  {
    std::lock_guard hold(lock_);
    if (!balancers_.empty()) balancerId = balancers_.back().id;
  }
  if (id == balancerId) {
    // Its own events: when it stops (docker kill, an out-of-memory kill, a
    // daemon that stopped it) every connection is refused until it runs
    // again.
    if (change == Change::kStopped || change == Change::kGone) {
      util::Log("The balancer container " + id.substr(0, 12) + " stopped; starting it again.");
      resync();
    }
    return;
  }
  if (change == Change::kConsider) {
    // One that was told to stop and did not: it serves again once it
    // starts or is unpaused.
    if (e.action == docker::EventAction::kStart || e.action == docker::EventAction::kUnpause) draining_.erase(id);
    if (e.action == docker::EventAction::kStart) {
      std::lock_guard hold(lock_);
      ++starts_[id];
    }
    // A health report may be the one that says it no longer serves.
    (void)pool_.Want(id, poolAddress(id));
    return;
  }
  if (change == Change::kSignalled) {
    // A stop sends the stop signal and waits out the grace period before the
    // container dies: no new connection should go to it meanwhile. Another
    // signal (a reload's SIGHUP) changes nothing.
    if (pool_.Holds(id) && e.signal && isStopSignal(id, *e.signal)) {
      draining_.insert(id);
      leave(id, false);
    }
    return;
  }
  draining_.erase(id);
  if (change == Change::kGone) {
    std::lock_guard hold(lock_);
    attached_.erase(id);
  }
  leave(id, change == Change::kStopped);
}

bool ContainerRun::isStopSignal(const std::string& id, int signal) {
  constexpr int kTerminate = 15;  // SIGTERM on Linux, where the engines run
  auto inspect = client_->ContainerInspectById(id);
  if (!inspect) {
    logFailure(inspect.error());
    return false;
  }
  auto stop = inspect->stopSignal.empty() ? std::optional<int>(kTerminate) : docker::SignalNumber(inspect->stopSignal);
  return stop && *stop == signal;
}

void ContainerRun::leave(const std::string& id, bool detach) {
  // Whatever the daemon says to a detach, the balancer must stop sending there.
  (void)pool_.Want(id, std::nullopt);
  if (!detach) return;
  uint64_t starts;
  {
    std::lock_guard hold(lock_);
    if (!attached_.count(id)) return;
    starts = starts_[id];
  }
  detaches_.Push(id, [this, id, starts] { detachStopped(id, starts); });
}

void ContainerRun::detachStopped(const std::string& id, uint64_t starts) {
  {
    std::lock_guard hold(lock_);
    // It started again since its death, and may be back in the pool.
    if (stopping_ || starts_[id] != starts) return;
  }
  auto detached = network_->DisconnectContainer(id);
  if (detached || docker::IsNotFound(detached.error()) || docker::IsNotConnected(detached.error())) {
    std::lock_guard hold(lock_);
    attached_.erase(id);
  } else {
    logFailure(detached.error());
  }
}

void ContainerRun::resync() {
  if (stopRequested()) return;
  std::vector<std::string> ids(members_.begin(), members_.end());
  if (byLabel_) {
    auto listed = client_->ContainerList(conf_.Filter, conf_.FilterValue);
    if (!listed) {
      logFailure(listed.error());
      return;
    }
    ids = std::move(*listed);
  }
  container::Pool want;
  for (const auto& id : ids) {
    if (stopRequested()) return;
    if (auto ip = poolAddress(id)) want[id] = *ip;
  }
  reconcile(want);
}

void ContainerRun::reconcile(const container::Pool& want) {
  std::chrono::steady_clock::time_point retryUntil{};
  if (reviveBalancer(want)) retryUntil = std::chrono::steady_clock::now() + kBalancerStartGrace;
  pool_.Reconcile(want, retryUntil);
}

util::Status ContainerRun::chooseService() {
  auto state = client_->SwarmInfo();
  if (!state) return state.error();
  if (auto manager = swarm::CheckManager(*state, client_->Host()); !manager) return manager;
  // The engine's name filter matches prefixes, and its id filter prefixes
  // of the ID: the exact name is picked from the first, else the one ID.
  auto byName = client_->ServiceList("name", conf_.FilterValue);
  if (!byName) return byName.error();
  auto byId = client_->ServiceList("id", conf_.FilterValue);
  if (!byId) return byId.error();
  auto service = swarm::PickService(*byName, *byId, conf_.FilterValue);
  if (!service) return service.error();
  std::vector<docker::NetworkDetail> networks;
  for (const auto& target : service->networks) {
    auto detail = client_->NetworkDetailById(target);
    // Removed since the service named it: its tasks are not on it either.
    if (!detail && docker::IsNotFound(detail.error())) continue;
    if (!detail) return detail.error();
    networks.push_back(std::move(*detail));
  }
  auto chosen = swarm::ChooseNetwork(*service, networks);
  if (!chosen) return chosen.error();
  service_ = std::move(*service);
  network_.emplace(network::Existing(client_, chosen->name, chosen->id));
  return {};
}

std::optional<container::Pool> ContainerRun::listTasks() {
  auto tasks = client_->TaskList(service_->id);
  if (!tasks) {
    // A manager that restarts fails every list until it is back; the pool
    // stays as the last list had it meanwhile.
    if (!listFailing_ && !docker::IsCancelled(tasks.error())) {
      util::Log("Cannot list the tasks of service " + service_->name + ": " + tasks.error().Message() +
                " The pool stays as it is until a list succeeds.");
      listFailing_ = true;
    }
    return std::nullopt;
  }
  if (listFailing_) {
    util::Log("Listing the tasks of service " + service_->name + " again.");
    listFailing_ = false;
  }
  auto pool = swarm::PoolOf(*tasks, network_->ID());
  size_t running = 0;
  for (const auto& t : *tasks) running += t.desiredState == "running" && t.state == "running";
  const size_t off = running - pool.size();
  // The service left the network (docker service update --network-rm), or
  // the network is gone: its tasks cannot be reached from the balancer.
  if (off > 0 && offNetwork_ == 0) {
    util::Log(std::to_string(off) + " running task(s) of service " + service_->name + " are not on network " +
              network_->Name() + ", which the balancer container is on: they are left out of the pool.");
  }
  offNetwork_ = off;
  return pool;
}

void ContainerRun::relist() {
  if (stopRequested()) return;
  auto want = listTasks();
  if (!want || stopRequested()) return;
  reconcile(*want);
}

bool ContainerRun::reviveBalancer(const container::Pool& want) {
  Balancer current;
  {
    std::lock_guard hold(lock_);
    current = balancers_.back();
  }
  auto inspect = client_->ContainerInspectById(current.id);
  if (inspect && inspect->running) return false;
  if (inspect) {
    auto started = client_->ContainerStart(current.id);
    if (started) {
      // It starts again from its command line.
      pool_.Restarted(current.destinations);
      return true;
    }
    logFailure(started.error());
  } else {
    logFailure(inspect.error());
  }
  // Its ports cannot be had again, or it is gone: another takes its place.
  auto port = util::RandomPort();
  if (!port) {
    logFailure(port.error());
    return false;
  }
  auto id = launchBalancer(*port, {want.begin(), want.end()});
  if (!id) {
    logFailure(id.error());
    return false;
  }
  updates_->SetPort(*port);
  pool_.Restarted(want);
  return true;
}

util::Result<std::string> ContainerRun::launchBalancer(
    util::Int updatePort, const std::vector<std::pair<std::string, std::string>>& destinations) {
  std::vector<std::string> texts;
  for (const auto& [id, ip] : destinations) texts.push_back(balancer::Endpoint{id, ip, conf_.ContainerPort}.String());
  auto request = balancerContainer(conf_.HostPort, updatePort, conf_.Policy, conf_.ProxyProtocol, texts,
                                   conf_.DockerHost.empty() ? "127.0.0.1" : "");
  request.labels = labels_;
  request.env = {std::string(balancer::kUpdateTokenVariable) + "=" + updateToken_};
  auto id = client_->ContainerCreateFrom(request);
  if (!id && docker::IsCancelled(id.error())) {
    // The daemon may make it all the same; its identifier never comes. The
    // stop says so itself for set-up's request.
    std::lock_guard hold(lock_);
    if (setUpDone_) {
      cutChange_ = true;
      util::Log("The run stopped while a balancer container was being made; it may be left on the Docker host "
                "until the next run.");
    }
  }
  if (!id) return id.error();
  {
    std::lock_guard hold(lock_);
    balancers_.push_back(Balancer{*id, false, {destinations.begin(), destinations.end()}});
  }
  if (auto attached = attach(*id); !attached) return attached.error();
  if (auto started = client_->ContainerStart(*id); !started) return started.error();
  std::lock_guard hold(lock_);
  for (auto& b : balancers_) {
    if (b.id == *id) b.started = true;
  }
  return *id;
}

}  // namespace portlark::container
