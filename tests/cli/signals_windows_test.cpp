// The stop signals on Windows: Ctrl-C, Ctrl-Break and the termination signal
// (which closing the console raises) all reach the set once it watches them,
// and no longer end the process; a console that closes, logs off or shuts
// down is told apart from an interrupt. Raised here through the C runtime
// and the handler's own logic, since Wine sends no Ctrl-Break and no close
// event to a console; the cli tests send the program a real Ctrl-C.
#include "cli/signals.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <csignal>

namespace portlark::cli {
namespace {

// Waits for the next signal of `set`; 0 when none comes in time.
int nextSignal(boost::asio::io_context& io, boost::asio::signal_set& set,
               std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  int got = 0;
  set.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (!ec) got = sig;
  });
  io.restart();
  io.run_for(wait);
  if (got == 0) {
    set.cancel();
    io.restart();
    io.poll();
  }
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
    EXPECT_EQ(stopReasonOf(sig), StopReason::kInterrupt);
  }
}

// Ctrl-C is left to the C runtime's handler, which raises it; Ctrl-Break
// is raised here, since Wine's C runtime ends the process on it; a close, log-off or shut-down raises the termination signal as a
// closing console, and from then on every stop is one: the process has only
// seconds left.
TEST(StopSignalsTest, ConsoleEventsAreToldApart) {
  boost::asio::io_context io;
  boost::asio::signal_set set(io);
  ASSERT_TRUE(watchStopSignals(set).ok());
  struct Case {
    const char* name;
    DWORD event;
    bool handled;
    int raised;  // 0: none
    StopReason reason;
  };
  // In this order: the first closing event changes the reason for good.
  const Case cases[] = {
      {"Ctrl-C", CTRL_C_EVENT, false, 0, StopReason::kInterrupt},
      {"Ctrl-Break", CTRL_BREAK_EVENT, true, SIGBREAK, StopReason::kInterrupt},
      {"console closed", CTRL_CLOSE_EVENT, true, SIGTERM, StopReason::kConsoleClosed},
      {"log-off", CTRL_LOGOFF_EVENT, true, SIGTERM, StopReason::kConsoleClosed},
      {"shut-down", CTRL_SHUTDOWN_EVENT, true, SIGTERM, StopReason::kConsoleClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(takeConsoleEventForTesting(c.event), c.handled);
    EXPECT_EQ(nextSignal(io, set, std::chrono::milliseconds(c.raised ? 5000 : 300)), c.raised);
    EXPECT_EQ(stopReasonOf(c.raised ? c.raised : SIGTERM), c.reason);
  }
  EXPECT_EQ(stopReasonOf(SIGINT), StopReason::kConsoleClosed);
}

}  // namespace
}  // namespace portlark::cli
