// The labels that tie what a container-mode run makes on the Docker host
// (its network, its balancer containers) to the run, and the judgement, by
// a later run, of whether the run that made an object has ended.
#pragma once

#include "util/result.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace portlark::container {

inline constexpr const char* kRunHostLabel = "portlark.run.host";
inline constexpr const char* kRunBootLabel = "portlark.run.boot";
inline constexpr const char* kRunPidLabel = "portlark.run.pid";
inline constexpr const char* kRunStartedLabel = "portlark.run.started";
// "true" when the run was in a container itself.
inline constexpr const char* kRunContainedLabel = "portlark.run.contained";

// One run as its labels name it.
struct RunIdentity {
  std::string host;
  std::string boot;  // empty where the system has no boot identifier
  int64_t pid = 0;
  std::string started;
  bool inContainer = false;
};

// This process (util/process_identity.h).
RunIdentity ThisRun();

// The labels that name `run`.
std::map<std::string, std::string> RunLabels(const RunIdentity& run);

// Whose an object is, judged by this run from the object's labels.
struct Owner {
  enum class State {
    kEnded,      // a run of this host that no longer runs: its objects may go
    kRunning,    // a run of this host that still runs
    kOtherHost,  // a run of another host, whose processes cannot be seen here
    kUnknown,    // cannot be judged (see why)
  } state = State::kUnknown;
  std::string pid;   // as the labels name them
  std::string host;
  std::string why;   // kUnknown: the reason, as a phrase
};

// The start time of a process, as util::ProcessStartTime gives it.
using StartTimeOf = std::function<util::Result<std::optional<std::string>>(int64_t pid)>;

// Judges the run named by `labels` from `self`: a run inside a container
// judges nothing (its host name and process IDs are the container's own), nor
// does anyone judge a run that was inside one; labels that do not name a run
// are kUnknown; another host name is kOtherHost; another boot of this host,
// no process of that ID, or one started at another time (the ID was reused)
// is kEnded; the same process is kRunning; a start time the system would not
// tell is kUnknown.
Owner JudgeOwner(const std::map<std::string, std::string>& labels, const RunIdentity& self,
                 const StartTimeOf& startTimeOf);

}  // namespace portlark::container
