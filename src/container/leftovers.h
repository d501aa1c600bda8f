// Start-up's clean-up: what earlier runs on this host left on the Docker
// host (a daemon that was down at their clean-up, SIGKILL, a power cut) is
// found by the run labels (run_owner.h) and taken away, so that the new
// run can start.
#pragma once

#include "container/run_owner.h"
#include "docker/client.h"
#include "util/result.h"

namespace portlark::container {

// Lists the containers and networks that carry the run labels and judges
// each one's run (JudgeOwner). Of a run that ended: a balancer container
// still running is killed and kept, as the run's own clean-up would have
// left it ("Stopped balancer container <name> that an ended run (process
// <pid>) left running."); a stopped one is kept as it is, in silence; a
// network has every container forcibly detached and is removed ("Removed
// network <name> that an ended run (process <pid>) left, detaching <ids>.").
// An object of a run that still runs, of another host or of an owner that
// cannot be judged is left alone and named in one line ("Leaving network
// <name> alone: ..."), as is one whose removal failed ("Could not ...").
// Fails only when a listing fails, with its error.
util::Status ClearLeftovers(docker::Client& client, const RunIdentity& self, const StartTimeOf& startTimeOf);

}  // namespace portlark::container
