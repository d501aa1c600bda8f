// The signals that ask a container-mode run to stop, behind one seam so that
// each system names its own, and why each came.
#pragma once

#include "util/result.h"

#include <boost/asio/signal_set.hpp>

namespace portlark::cli {

// Why the run is asked to stop.
enum class StopReason {
  // Ctrl-C, Ctrl-Break, SIGINT, SIGTERM: the operator ends the run, and it
  // takes the time its clean-up needs.
  kInterrupt,
  // The console or terminal went away (Windows: the console window closed,
  // the user logged off, the system shuts down; POSIX: SIGHUP). The system
  // ends the process a few seconds later, so the clean-up must be done by
  // then.
  kConsoleClosed,
};

// Adds the stop signals to `set`: the interrupt signal (Ctrl-C) and the
// termination signal; on Windows Ctrl-Break and the console's close events
// too, on POSIX the hang-up signal. From then on, for as long as `set`
// exists, they no longer end the process by themselves; they are delivered
// to `set` instead.
util::Status watchStopSignals(boost::asio::signal_set& set);

// Why a signal number that `set` delivered came. Any thread.
StopReason stopReasonOf(int signal);

#if defined(_WIN32)
// What the console handler does with a console control event, short of
// waiting there for the process to end: a close, log-off or shut-down is
// marked as such and raised as SIGTERM, Ctrl-Break is raised as SIGBREAK,
// and true is returned (the event is handled); for Ctrl-C, false (the C
// runtime's handler turns it into SIGINT).
bool takeConsoleEventForTesting(unsigned long event);
#endif

}  // namespace portlark::cli
