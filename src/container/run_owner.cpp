/*
 * Describes the current process as a set of labels and, from such labels read back later, decides
 * whether the process they name still runs. The checks in JudgeOwner() go from what the labels and
 * this run's identity settle alone to the one that must ask the system, and the first that applies
 * decides. A state not set along the way stays kUnknown.
 */
#include "container/run_owner.h"

#include "util/process_identity.h"
#include "util/util.h"

namespace portlark::container {
namespace {

std::string labelOf(const std::map<std::string, std::string>& labels, const char* key) {
  auto it = labels.find(key);
  return it == labels.end() ? "" : it->second;
}

}  // namespace

RunIdentity ThisRun() {
  RunIdentity self;
  self.host = util::HostName();
  self.boot = util::BootId();
  self.pid = util::ProcessId();
  // The start time stays empty if the lookup fails or finds no process; labels made from it are
  // later judged kUnknown.
  if (auto started = util::ProcessStartTime(self.pid); started && *started) self.started = **started;
  self.inContainer = util::InContainer();
  return self;
}

std::map<std::string, std::string> RunLabels(const RunIdentity& run) {
  std::map<std::string, std::string> labels{{kRunHostLabel, run.host},
                                            {kRunPidLabel, std::to_string(run.pid)},
                                            {kRunStartedLabel, run.started}};
  if (!run.boot.empty()) labels[kRunBootLabel] = run.boot;
  if (run.inContainer) labels[kRunContainedLabel] = "true";
  return labels;
}

Owner JudgeOwner(const std::map<std::string, std::string>& labels, const RunIdentity& self,
                 const StartTimeOf& startTimeOf) {
  Owner owner;
  owner.host = labelOf(labels, kRunHostLabel);
  owner.pid = labelOf(labels, kRunPidLabel);
  const std::string started = labelOf(labels, kRunStartedLabel);
  const std::string boot = labelOf(labels, kRunBootLabel);
  using State = Owner::State;
  if (self.inContainer) {
    owner.why = "this run is in a container, whose host name and process IDs are its own";
    return owner;
  }
  if (self.host.empty()) {
    owner.why = "this host has no name";
    return owner;
  }
  if (labelOf(labels, kRunContainedLabel) == "true") {
    owner.why = "its run was in a container";
    return owner;
  }
  auto pid = util::ParseInt64(owner.pid);
  if (owner.host.empty() || !pid || *pid <= 0 || started.empty()) {
    owner.why = "its labels do not name a run";
    return owner;
  }
  // Must precede the boot check: another host's boot identifier differs too, and its live run
  // would be taken for ended.
  if (owner.host != self.host) {
    owner.state = State::kOtherHost;
    return owner;
  }
  // When either side has no boot identifier, the process ID and start time decide.
  if (!boot.empty() && !self.boot.empty() && boot != self.boot) {
    owner.state = State::kEnded;
    return owner;
  }
  auto now = startTimeOf(*pid);
  if (!now) {
    owner.why = now.error().Message();
    return owner;
  }
  // If the labels say process 812 started at s1 and 812 now has start time s2, or does not exist,
  // the run has ended.
  owner.state = *now && **now == started ? State::kRunning : State::kEnded;
  return owner;
}

}  // namespace portlark::container
