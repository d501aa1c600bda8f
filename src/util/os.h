// Process-wide settings that a long-running forwarder wants from the
// operating system. Both are best effort and no-ops where they mean nothing.
#pragma once

namespace portlark::util {

// Writing to a socket whose peer is gone must fail with an error, never end
// the process: splice(2) cannot be told MSG_NOSIGNAL, so SIGPIPE is ignored
// process-wide. No-op on Windows.
void IgnoreBrokenPipe();

// Raises the soft limit on open files to the hard limit, since every
// forwarded connection costs two descriptors. Failures leave the limit as it
// was. No-op on Windows.
void RaiseOpenFileLimit();

}  // namespace portlark::util
