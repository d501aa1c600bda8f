// Which containers belong in the pool of a label-filtered run, and what an
// event means for them. Pure functions: no requests, no state.
#pragma once

#include "docker/client.h"
#include "docker/event.h"

#include <map>
#include <string>

namespace portlark::container {

// What an event asks of the run for its container.
enum class Change {
  kNone,      // nothing: another type, or a status that changes no membership
  kConsider,  // its state may have changed ("start", "unpause", any health report): look at it,
              // and keep it in the pool exactly when it serves
  kLeave,     // it no longer serves ("pause"): out of the pool, stays attached
  kSignalled,  // it was sent a signal ("kill"): when that is its stop signal it is shutting down,
               // and leaves as for kLeave
  kStopped,   // it stopped ("die"): out of the pool and detached
  kGone,      // it was removed ("destroy"): out of the pool and forgotten
};

// From a container event's action. A health report is looked at whatever
// health it names: Podman's is a probe behind, and comes on every probe.
Change ChangeFor(const docker::Event& e);

// Whether `labels` carry the filter value `label`: "key=value" (split at the
// first "=") needs the key with exactly that value, letter case counting;
// "key" alone needs the key with any value, as the daemon's own list filter
// matches it.
bool LabelMatches(const std::map<std::string, std::string>& labels, const std::string& label);

// Whether a container in this state can take connections: running, not
// paused, and healthy where it has a health check.
bool Serves(const docker::ContainerInspect& state);

}  // namespace portlark::container
