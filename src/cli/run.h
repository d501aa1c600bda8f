// One container-mode run: the Docker client, the private network, the
// balancer container(s), the event monitor, the update senders and the
// clean-up stack, with their life-cycle in one place.
//
//   SetUp() on the main thread: client, image, network, (label filter: the
//     event stream, subscribed before the list), the filtered containers
//     attached, the balancer container created, attached and started, the
//     monitor started, the "Forwarding" line. Each object is pushed on the
//     clean-up stack as soon as it exists.
//   Interrupt() on the trap's thread: stops set-up (a pull is abandoned,
//     another request ends within its deadline), then the monitor and the
//     senders, whose requests in flight are cut short, then runs the
//     clean-up. When the console or terminal went away, all of that fits in
//     kClosingBudget: set-up's request gets a short grace and is then cut
//     too, and the clean-up runs as QuickTearDown (quick_teardown.h).
//   CleanUp() on the fatal path after a failed SetUp().
//
// Clean-up: the network is torn down first (every container this run
// attached is detached, running or not, then the network is removed); then
// each balancer container is killed and kept when set-up had finished, or
// removed when the run never got that far.
#pragma once

#include "cli/cleanup.h"
#include "cli/cli.h"
#include "cli/event_policy.h"
#include "cli/monitor.h"
#include "cli/send_queues.h"
#include "cli/signals.h"
#include "cli/update_client.h"
#include "docker/client.h"
#include "network/network.h"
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

namespace portlark::cli {

class ContainerRun {
 public:
  explicit ContainerRun(cliConf conf);
  ~ContainerRun();
  ContainerRun(const ContainerRun&) = delete;
  ContainerRun& operator=(const ContainerRun&) = delete;

  // Sets the run up as described above. The error that ends the run
  // (printed by the caller), or one that only says Interrupt() stopped it.
  // Called once.
  util::Status SetUp();
  // Stops whatever runs and cleans up; returns once the clean-up is done
  // (for kConsoleClosed, within kClosingBudget and a little more at worst).
  // Any thread; runs the clean-up once however often it is called.
  void Interrupt(StopReason reason = StopReason::kInterrupt);
  // The fatal path after SetUp() failed: the clean-up, once.
  void CleanUp();
  // The console or terminal went away after Interrupt() or CleanUp() began:
  // the requests in flight are cut and what is left is done as by a
  // closing console, within kClosingBudget from now. Any thread; does not
  // block.
  void Hurry();

  // How long one request of the clean-up may take.
  static constexpr std::chrono::seconds kCleanupTimeout{10};
  // When the console or terminal went away: everything from the signal to
  // the end of the clean-up (Windows ends the process about five seconds
  // after a console closes), how long set-up's request in flight is waited
  // for before it is cut, and how long one request of the clean-up may take.
  static constexpr std::chrono::milliseconds kClosingBudget{4000};
  static constexpr std::chrono::milliseconds kClosingSetUpGrace{500};
  static constexpr std::chrono::milliseconds kClosingRequestTimeout{1500};

 private:
  struct Balancer {
    std::string id;
    bool started = false;
    std::map<std::string, std::string> destinations;  // what its command line told it: id -> address
  };

  util::Status setUpSteps();
  bool stopRequested();
  util::Status interrupted() const;

  // Attaches the container and records it for the tear-down.
  util::Status attach(const std::string& id);
  // The container's address when it belongs in the pool (it carries the
  // label and can serve); attaches it when it carries the label. Failures
  // are logged.
  std::optional<std::string> poolAddress(const std::string& id);
  // The label run's pool, changed by the monitor's events and re-syncs.
  void onChange(const std::string& id, Change change);
  void resync();
  // Starts the balancer container again when it stopped (the daemon
  // restarted), or makes a new one when it cannot start; true when the
  // balancer container running now knows only `knows`.
  bool reviveBalancer(const std::map<std::string, std::string>& want, std::map<std::string, std::string>& knows);
  util::Result<std::string> launchBalancer(util::Int updatePort, const std::map<std::string, std::string>& destinations);
  void tell(const std::string& id, const std::string& ip, bool remove,
            std::chrono::steady_clock::time_point retryUntil = {});

  void tearDownNetwork();
  void tearDownBalancers();
  void tearDownBy(std::chrono::steady_clock::time_point deadline);

  const cliConf conf_;
  const bool byLabel_;
  // Set-up's and the monitor's requests: the stop cuts the monitor's short,
  // and set-up's too when the console is closing.
  const std::shared_ptr<docker::Canceller> requests_ = std::make_shared<docker::Canceller>();
  std::shared_ptr<docker::Client> client_;   // set by set-up before anything else uses it; in requests_
  std::shared_ptr<docker::Client> cleanupClient_;  // set with client_; the same, outside requests_
  // The ordinary clean-up's requests, which Hurry() cuts short.
  const std::shared_ptr<docker::Canceller> ordinaryCleanup_ = std::make_shared<docker::Canceller>();
  std::optional<network::Network> network_;  // set by set-up; read by clean-up and the monitor
  std::unique_ptr<docker::JsonStream> events_;  // label runs: subscribed during set-up, handed to the monitor
  std::unique_ptr<UpdateClient> updates_;       // set by set-up
  SendQueues sends_;
  std::unique_ptr<Monitor> monitor_;  // label runs, once set-up has finished
  CleanupStack cleanup_;

  std::mutex lock_;
  std::condition_variable setUpOver_;
  bool stopping_ = false;                     // guarded by lock_
  bool setUpRunning_ = false;                 // guarded by lock_
  bool setUpDone_ = false;                    // guarded by lock_; SetUp() finished (or never will run again)
  bool setUpComplete_ = false;                // guarded by lock_; it succeeded
  // guarded by lock_; set when the console or terminal went away: the clean-up ends by then
  std::optional<std::chrono::steady_clock::time_point> closingDeadline_;
  // guarded by lock_; set by Hurry(): what the ordinary clean-up left is done by then
  std::optional<std::chrono::steady_clock::time_point> hurryDeadline_;
  docker::JsonStream* inFlight_ = nullptr;    // guarded by lock_; a pull to abandon on Interrupt()
  std::set<std::string> attached_;            // guarded by lock_; every container this run attached
  std::vector<Balancer> balancers_;           // guarded by lock_; every balancer container made, last is current
  std::map<std::string, std::string> told_;   // monitor thread only: what the balancer container has, id -> address
};

}  // namespace portlark::cli
