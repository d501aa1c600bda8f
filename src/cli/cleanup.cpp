#include "cli/cleanup.h"

#include "cli/cli.h"
#include "cli/signals.h"
#include "util/log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <string_view>
#include <thread>

namespace portlark::cli {

std::vector<std::function<void()>> cleanUpFuncs;

namespace {

constexpr std::string_view kInterruptMessage = "OS Interrupt signal received. Performing cleanup...";
constexpr std::string_view kDoneMessage = "Done.\n";

// One armed trap. Never destroyed: its signal set has to stay installed for
// the rest of the process so that later signals are swallowed, not fatal.
struct Trap {
  boost::asio::io_context ioc{1};
  boost::asio::signal_set signals{ioc};
  std::promise<void> done;
  bool taken = false;  // touched only on the trap's own thread
  Trap* previous = nullptr;
};

// Every trap made, reachable from a plain pointer that outlives static
// destruction, so leak checkers see them as kept rather than lost.
Trap* traps = nullptr;

void finish(Trap& trap, bool bySignal) {
  if (trap.taken) return;
  trap.taken = true;
  if (bySignal) printOut(kInterruptMessage);
  cleanUp();
  if (bySignal) printOut(kDoneMessage);
  trap.done.set_value();
}

}  // namespace

void cleanUp() {
  const size_t n = cleanUpFuncs.size();
  for (size_t i = 0; i < n; ++i) {
    if (cleanUpFuncs[i]) cleanUpFuncs[i]();
  }
}

std::future<void> trapInterrupts(std::future<void> exitRequest) {
  auto* trap = new Trap;
  trap->previous = traps;
  traps = trap;
  std::future<void> done = trap->done.get_future();

  if (auto watched = watchStopSignals(trap->signals); !watched) util::Log(watched.error().Message());
  trap->signals.async_wait([trap](const boost::system::error_code& ec, int) {
    if (!ec) finish(*trap, true);
  });
  if (exitRequest.valid()) {
    std::thread([trap, request = std::move(exitRequest)] {
      request.wait();
      boost::asio::post(trap->ioc, [trap] { finish(*trap, false); });
    }).detach();
  }
  std::thread([trap] { trap->ioc.run(); }).detach();
  return done;
}

void exitAfterCleanUp(const util::Error& err) {
  cleanUp();
  cli::exit(err);
}

void exitIfErrAfterCleanUp(const util::Status& status) {
  if (!status.ok()) exitAfterCleanUp(status.error());
}

}  // namespace portlark::cli
