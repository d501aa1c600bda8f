// Windows: Ctrl-C reaches the C runtime as SIGINT; SIGTERM only comes from
// raise(). Signal flags are not supported there.
#if defined(_WIN32)

#include "cli/signals.h"

#include <csignal>

namespace portlark::cli {

util::Status watchStopSignals(boost::asio::signal_set& set) {
  for (int sig : {SIGINT, SIGTERM}) {
    boost::system::error_code ec;
    set.add(sig, ec);
    if (ec) return util::Error::FromCode(ec);
  }
  return {};
}

}  // namespace portlark::cli

#endif
