// The signals that ask a container-mode run to stop, behind one seam so that
// each system names its own.
#pragma once

#include "util/result.h"

#include <boost/asio/signal_set.hpp>

namespace portlark::cli {

// Adds the interrupt signal (Ctrl-C) and the termination signal to `set`.
// From then on, for as long as `set` exists, they no longer end the process
// by themselves; they are delivered to `set` instead.
util::Status watchStopSignals(boost::asio::signal_set& set);

}  // namespace portlark::cli
