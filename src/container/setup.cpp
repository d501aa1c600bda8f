// Set-up of a container-mode run: what ended runs left, the private
// network, the pool as the engine has it now, the balancer container and
// its update service answering, then the "Forwarding" line (run.h).
#include "container/run.h"

#include "container/container.h"
#include "container/image.h"
#include "container/leftovers.h"
#include "container/run_owner.h"
#include "docker/client.h"
#include "util/log.h"
#include "util/print.h"
#include "util/process_identity.h"
#include "util/secret.h"
#include "util/util.h"

namespace portlark::container {
namespace {

// About 238 bits: no one guesses it.
constexpr size_t kUpdateTokenChars = 40;

}  // namespace

util::Status ContainerRun::SetUp() {
  state_.SetUpStarted();
  auto status = setUpSteps();
  state_.SetUpEnded(status.ok());
  return status;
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
    auto chosen = ServiceTasks::Choose(client_, conf_.FilterValue);
    if (!chosen) return chosen.error();
    service_.emplace(std::move(*chosen));
    network_.emplace(service_->Network());
    if (stopRequested()) return interrupted();
  }
  auto pulled = pullImage(*client_, [this](docker::JsonStream* stream) { state_.Pulling(stream); });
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
  members_ = std::make_unique<Membership>(
      Membership::Config{client_, *network_, byLabel_, conf_.FilterValue, [this] { return stopRequested(); }}, pool_);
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
    auto first = service_->First();
    if (!first) return first.error();
    found = std::move(*first);
    ordered.assign(found.begin(), found.end());
  }
  auto ids = bySwarm_ ? util::Result<std::vector<std::string>>(std::vector<std::string>())
                      : client_->ContainerList(conf_.Filter, conf_.FilterValue);
  if (!ids) return ids.error();
  size_t skipped = 0;
  for (const auto& id : *ids) {
    if (stopRequested()) return interrupted();
    if (byLabel_) {
      // The same rule as the monitor's: the pool holds containers that carry
      // the label and can serve.
      auto inspect = client_->ContainerInspectById(id);
      if (!inspect) return inspect.error();
      if (!LabelMatches(inspect->labels, conf_.FilterValue)) continue;
    }
    if (!byLabel_) members_->AddMember(id);
    auto joined = members_->Join(id);
    if (!joined) return joined.error();
    if (!*joined) {
      ++skipped;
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
  // A name or id run's members are all listed: none can serve when every
  // one was skipped.
  if (!byLabel_ && !bySwarm_ && (ids->empty() || (skipped > 0 && skipped == members_->Members().size()))) {
    if (skipped > 0) return util::Error("No container with " + conf_.Filter + "=" + conf_.FilterValue + " can join the pool.");
    return util::Error("Container with " + conf_.Filter + "=" + conf_.FilterValue + " not found.");
  }
  if (stopRequested()) return interrupted();

  auto updatePort = util::RandomPort();
  if (!updatePort) return updatePort.error();
  // Every local user can reach the published update port; only this run may
  // change the pool.
  auto token = util::RandomSecret(kUpdateTokenChars);
  if (!token) return token.error();
  updateToken_ = std::move(*token);
  {
    // Interrupt() stops it from the trap's thread.
    std::lock_guard hold(updatesLock_);
    updates_ = std::make_unique<UpdateClient>(conf_.DockerHost, *updatePort, updateToken_);
  }
  balancers_ = std::make_unique<BalancerContainers>(
      client_,
      Launcher::Config{conf_.HostPort, conf_.ContainerPort, conf_.Policy, conf_.ProxyProtocol,
                       conf_.DockerHost.empty() ? "127.0.0.1" : "", labels_, updateToken_},
      BalancerContainers::Hooks{[this](const std::string& id) { return members_->Attach(id); },
                                [this] { state_.CreateCut(); }},
      pool_, *updates_);

  auto launched = balancers_->Launch(*updatePort, ordered);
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

  // The person at the terminal started the run and may read its figures:
  // the line below it is a command that does, token included.
  const std::string& host = updates_->Host();
  const std::string metrics = "Metrics: curl -H 'Authorization: Bearer " + updateToken_ + "' http://" +
                              (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                              std::to_string(*updatePort) + "/metrics\n";
  const std::string route =
      "Forwarding " + std::to_string(conf_.HostPort) + " to " + std::to_string(conf_.ContainerPort);
  if (bySwarm_) {
    follower_ = std::make_unique<swarm::Follower>(client_, [this] { relist(); });
    follower_->Start(std::move(events_));
    util::PrintOut(route + " in service " + service_->Service().name + " on network " + network_->Name() + "\n" + metrics);
    return {};
  }
  monitor_ = std::make_unique<Monitor>(
      client_, Monitor::Hooks{[this](const docker::Event& e, Change change) { onChange(e, change); },
                              [this] { resync(); }});
  monitor_->Start(std::move(events_));
  if (byLabel_) {
    util::PrintOut(route + " in containers with label=" + conf_.FilterValue + "\n" + metrics);
  } else {
    util::PrintOut(route + " in container " + conf_.FilterValue + "\n" + metrics);
  }
  return {};
}

}  // namespace portlark::container
