#include "container/quick_teardown.h"

#include "util/log.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace portlark::container {
namespace {

using Clock = std::chrono::steady_clock;

// Requests at once: enough that a few stalled ones do not hold up the rest,
// few enough not to swamp the daemon.
constexpr size_t kWidth = 8;
// Less time than this left: the request is not sent at all.
constexpr std::chrono::milliseconds kLeastUseful{20};

enum class Outcome { kDone, kRefused, kOutOfTime };

// A request's result, with the daemon's words when it was refused.
struct Answer {
  Outcome outcome = Outcome::kDone;
  std::string error;
};

// Runs every task, at most kWidth at a time, on this thread and helpers, and
// returns when all have. Each task ends by the deadline of its requests.
void runSideBySide(const std::vector<std::function<void()>>& tasks) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < tasks.size();) tasks[i]();
  };
  std::vector<std::thread> helpers;
  const size_t width = std::min(kWidth, tasks.size());
  for (size_t n = 1; n < width; ++n) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
}

class Teardown {
 public:
  Teardown(const std::shared_ptr<docker::Client>& client, const TearDownTargets& targets, Clock::time_point deadline,
           std::chrono::milliseconds reserve)
      : client_(client), targets_(targets), deadline_(deadline), reserve_(reserve) {}

  TearDownReport Run() {
    const bool hasNetwork = !targets_.networkId.empty();
    // Anyone else's containers on the user's network are theirs to keep.
    const bool ours = hasNetwork && !targets_.networkIsTheUsers;
    std::vector<std::string> others;  // attached by someone else, listed by the inspect
    Answer listed;
    std::vector<std::function<void()>> first;
    if (ours) {
      first.push_back([&] {
        listed = request([&](docker::Client& c) -> util::Status {
          auto inspect = c.NetworkInspectById(targets_.networkId);
          if (!inspect && docker::IsNotFound(inspect.error())) return {};
          if (!inspect) return inspect.error();
          others = inspect->containers;
          return {};
        });
      });
      for (const auto& id : targets_.containers) first.push_back([this, &id] { detach(id); });
    }
    laterStages_ = 2;
    runSideBySide(first);
    if (listed.outcome == Outcome::kOutOfTime) {
      outOfTime("the containers attached to network " + targets_.networkName + " were not listed.", false);
    } else if (listed.outcome == Outcome::kRefused) {
      couldNot("list the containers attached to network " + targets_.networkName, listed.error, false);
    }

    std::vector<std::function<void()>> second;
    if (hasNetwork) {
      std::set<std::string> known(targets_.containers.begin(), targets_.containers.end());
      for (const auto& b : targets_.balancers) {
        known.insert(b.id);
        second.push_back([this, &b] { detach(b.id); });
      }
      for (const auto& id : others) {
        if (known.insert(id).second) second.push_back([this, &id] { detach(id); });
      }
    }
    laterStages_ = 1;
    runSideBySide(second);

    std::vector<std::function<void()>> third;
    if (ours) {
      third.push_back([this] {
        if (!allDetached_) {
          // The daemon would refuse while a container is attached.
          if (detachOutOfTime_) {
            outOfTime("network " + targets_.networkName + " was not removed.");
          } else {
            couldNot("remove network " + targets_.networkName, "a container is still attached to it");
          }
          return;
        }
        auto removed = request([&](docker::Client& c) {
          auto status = c.NetworkRemove(targets_.networkId);
          if (!status && docker::IsNotFound(status.error())) return util::Status();
          return status;
        });
        if (removed.outcome == Outcome::kOutOfTime) {
          outOfTime("network " + targets_.networkName + " was not removed.");
        } else if (removed.outcome == Outcome::kRefused) {
          couldNot("remove network " + targets_.networkName, removed.error);
        }
      });
    }
    for (const auto& b : targets_.balancers) {
      third.push_back([this, &b] {
        auto answer = request([&](docker::Client& c) {
          auto status = b.keep ? c.ContainerKill(b.id) : c.ContainerRemove(b.id);
          // Gone, or (kill) not running: nothing of it serves.
          if (!status && (docker::IsNotFound(status.error()) || (b.keep && docker::DaemonStatus(status.error()) == 409))) {
            return util::Status();
          }
          return status;
        });
        if (answer.outcome == Outcome::kOutOfTime) {
          outOfTime("balancer container " + b.id + (b.keep ? " was not killed." : " was not removed."));
        } else if (answer.outcome == Outcome::kRefused) {
          couldNot(std::string(b.keep ? "kill" : "remove") + " balancer container " + b.id, answer.error);
        }
      });
    }
    laterStages_ = 0;
    runSideBySide(third);

    std::lock_guard hold(lock_);
    return report_;
  }

 private:
  // One request with the time there is, less what the later stages are
  // kept; kOutOfTime when there was none, or not enough. A slow daemon that
  // still answers gets all the time the budget has, where a flat cap per
  // request would give up on it; a frozen one still ends by the deadline.
  Answer request(const std::function<util::Status(docker::Client&)>& send) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (remaining < kLeastUseful) return {Outcome::kOutOfTime, ""};
    auto mine = std::max(kLeastUseful, remaining - reserve_ * laterStages_.load());
    auto status = send(*client_->WithTimeout(mine));
    if (status) return {};
    if (docker::IsDeadlineExceeded(status.error())) return {Outcome::kOutOfTime, ""};
    return {Outcome::kRefused, status.error().Message()};
  }

  void detach(const std::string& id) {
    auto answer = request([&](docker::Client& c) {
      auto status = c.NetworkDisconnect(targets_.networkId, id, /*force=*/true);
      if (!status && (docker::IsNotFound(status.error()) || docker::IsNotConnected(status.error()))) return util::Status();
      return status;
    });
    if (answer.outcome == Outcome::kDone) return;
    allDetached_ = false;
    if (answer.outcome == Outcome::kOutOfTime) {
      detachOutOfTime_ = true;
      outOfTime(id + " is still attached to network " + targets_.networkName + ".");
    } else {
      couldNot("detach " + id + " from network " + targets_.networkName, answer.error);
    }
  }

  // `leaves`: what the line names stays on the Docker host.
  void outOfTime(const std::string& what, bool leaves = true) { add("Cleanup ran out of time: " + what, leaves); }
  void couldNot(const std::string& what, const std::string& why, bool leaves = true) {
    add("Cleanup could not " + what + ": " + why, leaves);
  }

  void add(std::string line, bool leaves) {
    util::Log(line);
    std::lock_guard hold(lock_);
    report_.lines.push_back(std::move(line));
    if (leaves) report_.complete = false;
  }

  const std::shared_ptr<docker::Client>& client_;
  const TearDownTargets& targets_;
  const Clock::time_point deadline_;
  const std::chrono::milliseconds reserve_;
  // The stages still to come after the running one; set between stages.
  std::atomic<int> laterStages_{0};
  std::atomic<bool> allDetached_{true};
  std::atomic<bool> detachOutOfTime_{false};
  std::mutex lock_;
  TearDownReport report_;  // guarded by lock_
};

}  // namespace

TearDownReport QuickTearDown(const std::shared_ptr<docker::Client>& client, const TearDownTargets& targets,
                             std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds reserve) {
  return Teardown(client, targets, deadline, reserve).Run();
}

}  // namespace portlark::container
