// POSIX: SIGINT, SIGTERM, and SIGHUP for a terminal that went away.

#include "cli/signals.h"

#include <csignal>
#include <cerrno>

namespace portlark::cli {

util::Status watchStopSignals(boost::asio::signal_set& set) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    boost::system::error_code ec;
    set.add(sig, ec);
    if (ec) return util::Error::FromCode(ec);
    // The set installs its handler without SA_RESTART; restarting keeps a
    // signal during clean-up from failing other threads' blocking calls
    // with EINTR.
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) == 0) {
      action.sa_flags |= SA_RESTART;
      ::sigaction(sig, &action, nullptr);
    }
  }
  return {};
}

StopReason stopReasonOf(int signal) {
  // A closed SSH session or terminal window hangs up; the shell or the
  // session's manager may kill what is left soon after.
  return signal == SIGHUP ? StopReason::kConsoleClosed : StopReason::kInterrupt;
}

}  // namespace portlark::cli
