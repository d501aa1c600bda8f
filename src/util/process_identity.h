// Who this process is, told so that a later process on the same host can
// judge whether it still runs: the host's name, the boot it runs in, its
// process ID and its start time. A process ID alone is reused; with the start
// time (and the boot) it names one process for good.
#pragma once

#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>

namespace portlark::util {

// The host's name; empty when the system does not give one.
std::string HostName();
// An identifier of the current boot of the system (Linux: boot_id); empty
// where the system has none, as the start times there do not repeat across
// boots.
std::string BootId();
int64_t ProcessId();
// The start time of process `pid`, as a text that only compares for
// equality. nullopt when no such process runs; an error when the system
// would not tell (no permission, an unreadable answer).
Result<std::optional<std::string>> ProcessStartTime(int64_t pid);
// Whether this process runs in a container (Docker, Podman) with process
// IDs of its own (Linux: a PID namespace other than the first), which say
// nothing of the host's processes.
bool InContainer();

}  // namespace portlark::util
