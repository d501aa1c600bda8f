// The stop signals on Windows: Ctrl-C, Ctrl-Break and the termination signal
// (which closing the console raises) all reach the set once it watches them,
// and no longer end the process. Raised here through the C runtime, since
// Wine sends no Ctrl-Break to a console; the cli tests send the program a
// real Ctrl-C.
#include "cli/signals.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

namespace portlark::cli {
namespace {

// Waits for the next signal of `set`; 0 when none comes in time.
int nextSignal(boost::asio::io_context& io, boost::asio::signal_set& set) {
  int got = 0;
  set.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (!ec) got = sig;
  });
  io.restart();
  io.run_for(std::chrono::seconds(5));
  return got;
}

TEST(StopSignalsTest, EachStopSignalReachesTheSet) {
  boost::asio::io_context io;
  boost::asio::signal_set set(io);
  ASSERT_TRUE(watchStopSignals(set).ok());
  for (int sig : {SIGINT, SIGBREAK, SIGTERM}) {
    SCOPED_TRACE(sig);
    // The process would end here if the signal kept its default action.
    ASSERT_EQ(std::raise(sig), 0);
    EXPECT_EQ(nextSignal(io, set), sig);
  }
}

}  // namespace
}  // namespace portlark::cli
