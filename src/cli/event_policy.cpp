/*
 * Maps events to pool changes and judges labels and container state, using nothing but the
 * arguments.
 */
#include "cli/event_policy.h"

namespace portlark::cli {

Change ChangeFor(const event& e) {
  if (e.Type != "container") return Change::kNone;
  const std::string& s = e.Status;
  if (s == "start" || s == "unpause" || s == "health_status: healthy") return Change::kConsider;
  if (s == "pause" || s == "health_status: unhealthy") return Change::kLeave;
  if (s == "die") return Change::kStopped;
  if (s == "destroy") return Change::kGone;
  return Change::kNone;
}

bool LabelMatches(const std::map<std::string, std::string>& labels, const std::string& label) {
  const size_t eq = label.find('=');
  // Without "=", eq is npos and substr yields the whole label as the key. "env=a=b" looks up "env"
  // and compares "a=b".
  auto found = labels.find(label.substr(0, eq));
  if (found == labels.end()) return false;
  return eq == std::string::npos || found->second == std::string_view(label).substr(eq + 1);
}

bool Serves(const docker::ContainerInspect& state) {
  // Empty health means no health check; any state other than "healthy" keeps the container out.
  return state.running && !state.paused && (state.health.empty() || state.health == "healthy");
}

}  // namespace portlark::cli
