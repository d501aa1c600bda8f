// The parsed command line and the program's fatal-error path.
#pragma once

#include "forwarding/proxy_protocol.h"
#include "util/int.h"
#include "util/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portlark::cli {

struct cliConf {
  util::Int HostPort = 0;
  util::Int ContainerPort = 0;  // container mode only
  std::string Filter;         // "id", "name", "label" or "service"
  std::string FilterValue;
  bool Host = false;
  std::vector<std::string> Endpoints;  // host mode
  std::string DockerHost;              // empty means 127.0.0.1
  std::string Policy = "random";
  balancer::ProxyProtocol ProxyProtocol = balancer::ProxyProtocol::kOff;
  bool Help = false;
  bool Version = false;
  bool remoteClient = false;  // lets host mode start without endpoints

  friend bool operator==(const cliConf&, const cliConf&) = default;
};

// How the process ends: everything written to standard output, then the
// status.
struct ExitOutcome {
  std::string out;
  int status = 0;

  friend bool operator==(const ExitOutcome&, const ExitOutcome&) = default;
};

// What exit(err) prints and ends with: nothing and 0 without an error, the
// error's text, a line feed and 1 with one.
ExitOutcome exitOutcome(const std::optional<util::Error>& err);

// Ends the process at once with exitOutcome(err): standard output is flushed,
// nothing else runs (no clean-up, no static destructors, other threads stop
// with the process). Safe from any thread.
[[noreturn]] void exit(const std::optional<util::Error>& err);
// The same with `outcome`.
[[noreturn]] void exit(const ExitOutcome& outcome);

// Calls exit for an error; returns otherwise.
void exitIfErr(const util::Status& status);

// exit with "portlark: <text>", the usage line and the "try" line.
[[noreturn]] void usageErr(const util::Error& err);

// The outcome of reading a command line: a valid configuration, or the way
// the process ends instead (help, version, or a command-line error).
struct ParseOutcome {
  std::optional<cliConf> conf;
  ExitOutcome exit;  // meaningful only without conf
};

// Reads `args` (the arguments after the program name). Pure: prints nothing
// and never ends the process.
ParseOutcome parseCliArgs(const std::vector<std::string>& args);

// Reads the process arguments after the program name. Returns only a valid
// configuration; help, version and every command-line error end the process
// here.
cliConf parseCli(int argc, char** argv);

// Runs `body` on the calling thread under the recovery step: an exception
// that escapes it becomes the error that exit would print (its what() text,
// or a fixed text for anything else). nullopt when body returns normally.
std::optional<util::Error> recoverFault(const std::function<void()>& body);

}  // namespace portlark::cli
