// Windows: the C runtime turns Ctrl-C into SIGINT for the handlers installed
// with signal(), which is how the set hears of it. Ctrl-Break is raised as
// SIGBREAK here: not every C runtime turns it into the signal (Wine's ends
// the process instead). Closing the console window, logging off and shutting down
// arrive only as console control events; they are raised as SIGTERM, marked
// as a closing console. Windows ends the process as soon as the handler of
// such an event returns (and about five seconds after the event at the
// latest), so the handler waits there while the clean-up runs; the clean-up
// then ends the process itself.

#include "cli/signals.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace portlark::cli {
namespace {

// Set once a console close was raised; never cleared, since the process has
// only seconds left from then on, whatever stop signal comes next.
std::atomic<bool> consoleClosed{false};

bool takeConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_BREAK_EVENT:
      std::raise(SIGBREAK);
      return true;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      consoleClosed = true;
      std::raise(SIGTERM);
      return true;
    default:
      // Ctrl-C goes on to the C runtime's handler.
      return false;
  }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (!takeConsoleEvent(event)) return FALSE;
  // The process lives on after Ctrl-Break; after the others it lives only
  // while this handler has not returned.
  if (event != CTRL_BREAK_EVENT) ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

util::Status watchStopSignals(boost::asio::signal_set& set) {
  for (int sig : {SIGINT, SIGBREAK, SIGTERM}) {
    boost::system::error_code ec;
    set.add(sig, ec);
    if (ec) return util::Error::FromCode(ec);
  }
  // Called before the C runtime's handler, which the set's signal() calls
  // installed: handlers run last-installed first.
  if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    return util::Error::FromCode(boost::system::error_code(static_cast<int>(::GetLastError()),
                                                           boost::system::system_category()));
  }
  return {};
}

StopReason stopReasonOf(int) { return consoleClosed ? StopReason::kConsoleClosed : StopReason::kInterrupt; }

bool takeConsoleEventForTesting(unsigned long event) { return takeConsoleEvent(event); }

}  // namespace portlark::cli
