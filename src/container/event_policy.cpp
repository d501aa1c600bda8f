/*
 * Turns container events into the change they ask of the pool, and tests labels and inspected
 * states for membership, from the arguments alone.
 */
#include "container/event_policy.h"

namespace portlark::container {

Change ChangeFor(const docker::Event& e) {
  using docker::EventAction;
  if (e.object != docker::EventObject::kContainer) return Change::kNone;
  switch (e.action) {
    case EventAction::kStart:
    case EventAction::kUnpause:
    case EventAction::kHealthStatus: return Change::kConsider;
    case EventAction::kPause: return Change::kLeave;
    case EventAction::kDie: return Change::kStopped;
    case EventAction::kDestroy: return Change::kGone;
    case EventAction::kKill: return Change::kSignalled;
    case EventAction::kStop:
    case EventAction::kOther: return Change::kNone;
  }
  return Change::kNone;
}

bool LabelMatches(const std::map<std::string, std::string>& labels, const std::string& label) {
  // Only the first "=" splits: "app=web=1" gives key "app" and value "web=1". Without one, eq is
  // npos and substr takes the whole label as the key.
  const size_t eq = label.find('=');
  auto found = labels.find(label.substr(0, eq));
  if (found == labels.end()) return false;
  return eq == std::string::npos || found->second == std::string_view(label).substr(eq + 1);
}

bool Serves(const docker::ContainerInspect& state) {
  // An empty health means no health check; "starting" does not serve yet.
  return state.running && !state.paused && (state.health.empty() || state.health == "healthy");
}

}  // namespace portlark::container
