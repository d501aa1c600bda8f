// The command line as a user meets it: what the program prints and the
// status it ends with, and the configuration a valid command line yields.
#include "cli/cli.h"
#include "portlark/version.h"

#include "support/int_limits.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace portlark::cli {

// Readable failure output for the configuration tables.
void PrintTo(const cliConf& c, std::ostream* os) {
  *os << "{HostPort=" << c.HostPort << " ContainerPort=" << c.ContainerPort << " Filter=\"" << c.Filter
      << "\" FilterValue=\"" << c.FilterValue << "\" Host=" << c.Host << " Endpoints=[";
  // A space goes before every endpoint but the first. Each one is quoted, so an empty endpoint or
  // one holding a space still shows in the output: {"9000", "a"} prints as "9000" "a".
  for (size_t i = 0; i < c.Endpoints.size(); ++i) *os << (i ? " " : "") << '"' << c.Endpoints[i] << '"';
  *os << "] DockerHost=\"" << c.DockerHost << "\" Policy=\"" << c.Policy << "\" Help=" << c.Help
      << " Version=" << c.Version << " remoteClient=" << c.remoteClient << "}";
}

}  // namespace portlark::cli

namespace portlark::testing {
namespace {

using cli::cliConf;

// Names a table row in failure messages. The brackets keep argument borders visible: --host, 8080
// and an empty string give [--host][8080][], where joining with spaces would hide the last one. An
// empty list gets words of its own, so that row's trace is not blank.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s.empty() ? "(no arguments)" : s;
}

// Written out again here rather than taken from the program, so that a
// changed byte in either shows.
const std::string kHelp =
    "Usage: portlark [options...] <port> [<container port> <filter>] [endpoints...]\n"
    "\n"
    "options:\n"
    "  --host=false         Host mode, forward to host endpoints instead of container.\n"
    "  --docker-host=\"\"     Ip address of docker host if this machine is not docker host.\n"
    "                       For monitoring and adding/removing filtered containers.\n"
    "  --policy=\"random\"    Load balancer scheduling policy. One of \"random\", \"round_robin\", \"least_conn\".\n"
    "  --proxy-protocol=\"\"  Send endpoints the client's address in a PROXY protocol header. One of \"v1\", \"v2\".\n"
    "  -h, --help=false     Show this help.\n"
    "  -v, --version=false  Show version.\n"
    "\n"
    "port:\n"
    "  port to listen on. e.g. 8080\n"
    "\n"
    "container port:\n"
    "  port to forward to inside in the container. Defaults to <port>.\n"
    "\n"
    "filter:\n"
    "  Containers' filter. Supports id, name, label.\n"
    "  e.g. id=749bdeaf6920, name=amazing_korvel, label=com.myorg.key=value.\n"
    "  Swarm service's filter, on a swarm manager. Supports service (exact name or ID prefix).\n"
    "  e.g. service=web.\n"
    "\n"
    "endpoints:\n"
    "  port, ip/host or ip/host:port to forward to. Requires --host.\n"
    "\n"
    "\n";

// The release that CMakeLists.txt names.
const std::string kVersion = "portlark version " + std::string(portlark::kVersion) + "\n";

// Builds the whole text expected for a refused command line, so a row spells out only the part
// that differs. The Usage line is the first line of kHelp written once more, and the blank line at
// the end is part of the expected bytes. A change to the program's wording has to be made here
// too.
std::string usage(const std::string& text) {
  return "portlark: " + text +
         "\n"
         "Usage: portlark [options...] <port> [<container port> <filter>] [endpoints...]\n"
         "try 'portlark --help' for more.\n"
         "\n";
}

// Runs the program once per row and compares everything it printed and its status. These rows
// cover the ways a run can end before any forwarding starts: a usage error, an option parser
// message, help or version.
TEST(CommandLineProcess, PrintsAndEndsAsExpected) {
  struct Case {
    std::vector<std::string> args;
    // The exact standard output. Error texts are expected here as well, not on standard error.
    std::string out;
    // 0 for help and version, 1 for every refusal.
    int status;
  };
  // Many rows turn on which position an argument lands in. With two positional arguments the
  // second is the filter, so 8080 --host fails as a filter without "=". With three, the middle one
  // is the container port, so 8080 --host 9000 fails as a number instead. Where a row holds two
  // mistakes, the expected text also fixes which check comes first: --host abc reports the missing
  // endpoint, not the bad port.
  const std::vector<Case> cases = {
      // Positional argument counts.
      {{}, usage("port missing"), 1},
      {{"8080"}, usage("filter missing"), 1},
      {{"--host", "8080"}, usage("endpoint(s) missing"), 1},
      {{"--remote-client", "8080"}, usage("filter missing"), 1},
      {{"--host", "--remote-client"}, usage("port missing"), 1},
      // The count is checked before the port is converted.
      {{"--host", "abc"}, usage("endpoint(s) missing"), 1},
      {{"abc"}, usage("filter missing"), 1},

      // Integer conversion of the ports.
      {{"--host", "false", "8080"}, usage("parsing \"false\": invalid syntax"), 1},
      {{"--host", "--remote-client", "abc"}, usage("parsing \"abc\": invalid syntax"), 1},
      {{"8080", "--host", "9000"}, usage("parsing \"--host\": invalid syntax"), 1},
      {{"-", "id=x"}, usage("parsing \"-\": invalid syntax"), 1},
      {{"99999999999999999999", "id=x"}, usage("parsing \"99999999999999999999\": value out of range"), 1},
      {{"8080", "99999999999999999999", "id=x"},
       usage("parsing \"99999999999999999999\": value out of range"),
       1},
      {{"--", "--help", "id=x"}, usage("parsing \"--help\": invalid syntax"), 1},
      {{"--"}, usage("port missing"), 1},

      // Endpoints that no dial could reach, and container ports the
      // balancer container could not take: each refused, named.
      {{"--host", "8080", "9000", "host:"}, usage("endpoint \"host:\": port \"\" is not a number from 1 to 65535"), 1},
      {{"--host", "8080", ""}, usage("endpoint \"\": empty"), 1},
      {{"--host", "8080", ":0"}, usage("endpoint \":0\": port \"0\" is not a number from 1 to 65535"), 1},
      {{"--host", "8080", "[::1]:65536"},
       usage("endpoint \"[::1]:65536\": port \"65536\" is not a number from 1 to 65535"),
       1},
      {{"--host", "8080", "h:12345678901234567890"},
       usage("endpoint \"h:12345678901234567890\": port \"12345678901234567890\" is not a number from 1 to 65535"),
       1},
      {{"--host", "8080", "::1"}, usage("endpoint \"::1\": an IPv6 address goes in brackets, as in [::1]:80"), 1},
      {{"--host", "8080", "a b:80"}, usage("endpoint \"a b:80\": Ip \"a b\" holds a space or a control character"), 1},
      {{"8080", "0", "id=x"}, usage("container port 0 is not from 1 to 65535"), 1},
      {{"8080", "65536", "id=x"}, usage("container port 65536 is not from 1 to 65535"), 1},
      {{"--", "-5", "id=x"}, usage("container port -5 is not from 1 to 65535"), 1},

      // PROXY protocol versions: only the two there are.
      {{"--proxy-protocol=v3", "--host", "8080", "9000"},
       usage("unknown PROXY protocol version \"v3\" (want v1 or v2)"), 1},
      {{"--proxy-protocol=", "8080", "id=x"}, usage("unknown PROXY protocol version \"\" (want v1 or v2)"), 1},
      {{"--proxy-protocol", "V2", "8080", "id=x"}, usage("unknown PROXY protocol version \"V2\" (want v1 or v2)"),
       1},
      {{"--proxy-protocol=off", "--host", "8080", "9000"},
       usage("unknown PROXY protocol version \"off\" (want v1 or v2)"), 1},

      // Filters.
      {{"8080", "--host"}, usage("Invalid filter."), 1},
      {{"8080", "80", "web"}, usage("Invalid filter."), 1},
      {{"8080", "ID=abc"}, usage("Invalid filter ID"), 1},
      {{"8080", "=abc"}, usage("Invalid filter "), 1},
      {{"8080", "names=web"}, usage("Invalid filter names"), 1},
      // A filter without a value would match every container; a second one
      // (or anything after the filter) would be dropped unseen.
      {{"8080", "id="}, usage("Invalid filter id= (nothing after =)"), 1},
      {{"8080", "80", "name="}, usage("Invalid filter name= (nothing after =)"), 1},
      {{"8080", "80", "label="}, usage("Invalid filter label= (nothing after =)"), 1},
      {{"8080", "80", "service="}, usage("Invalid filter service= (nothing after =)"), 1},
      {{"8080", "Service=web"}, usage("Invalid filter Service"), 1},
      // Names the engine would refuse, said before any request is made.
      {{"8080", "80", "service=we b"},
       usage("Invalid filter service=we b (a service's name holds only letters, digits, '-', '_' and '.')"), 1},
      {{"8080", "80", "service=web/1"},
       usage("Invalid filter service=web/1 (a service's name holds only letters, digits, '-', '_' and '.')"), 1},
      {{"8080", "service=" + std::string(64, 'a')},
       usage("Invalid filter service=" + std::string(64, 'a') + " (a service's name is at most 63 characters long)"),
       1},
      {{"8080", "80", "id=abc", "id=def"}, usage("one filter only; unexpected argument id=def"), 1},
      {{"8080", "80", "label=a", "name=b", "id=c"}, usage("one filter only; unexpected argument name=b"), 1},
      {{"8080", "80", "name=web", "extra"}, usage("one filter only; unexpected argument extra"), 1},

      // Option parser messages: printed unchanged, parsing stops at the first.
      {{"--help", "--bogus"}, "flag provided but not defined: -bogus\n", 1},
      {{"-bogus=1", "--help"}, "flag provided but not defined: -bogus\n", 1},
      {{"--nope=a=b"}, "flag provided but not defined: -nope\n", 1},
      {{"---x"}, "bad flag syntax: ---x\n", 1},
      {{"-=x"}, "bad flag syntax: -=x\n", 1},
      {{"--=x"}, "bad flag syntax: --=x\n", 1},
      {{"---"}, "bad flag syntax: ---\n", 1},
      {{"--policy"}, "flag needs an argument: -policy\n", 1},
      {{"--proxy-protocol"}, "flag needs an argument: -proxy-protocol\n", 1},
      {{"--host", "-docker-host"}, "flag needs an argument: -docker-host\n", 1},
      {{"--host=yes", "8080", "9000"}, "invalid boolean value \"yes\" for -host: parsing \"yes\": invalid syntax\n", 1},
      {{"-remote-client=", "8080"}, "invalid boolean value \"\" for -remote-client: parsing \"\": invalid syntax\n",
       1},
      {{"-h=\"1\""}, "invalid boolean value \"\\\"1\\\"\" for -h: parsing \"\\\"1\\\"\": invalid syntax\n", 1},

      // Help and version.
      {{"--help"}, kHelp, 0},
      {{"-h"}, kHelp, 0},
      {{"-help"}, kHelp, 0},
      {{"--help=true"}, kHelp, 0},
      {{"-h=1", "8080"}, kHelp, 0},
      {{"--help", "8080", "x"}, kHelp, 0},
      {{"--version", "--help"}, kHelp, 0},
      {{"--help=false", "8080"}, usage("filter missing"), 1},
      {{"-v"}, kVersion, 0},
      {{"--version"}, kVersion, 0},
      {{"-version=T", "x"}, kVersion, 0},
      {{"--version=false"}, usage("port missing"), 1},
      // -h and --help set one field; the last value wins.
      {{"--help", "-h=false", "-v"}, kVersion, 0},
      // A text option takes the next argument whatever it is.
      {{"--docker-host", "--help"}, usage("port missing"), 1},
      // After the first positional argument nothing is an option.
      {{"8080", "--help"}, usage("Invalid filter."), 1},
  };

  for (const auto& c : cases) {
    // The checks below do not stop the loop, so the trace is what tells which command line a
    // failure belongs to.
    SCOPED_TRACE(joined(c.args));
    ProcessResult r = RunProgram(c.args);
    EXPECT_EQ(r.out, c.out);
    // Even a refused command line leaves standard error empty.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
}

// Expected configuration of a container mode run. Fields not set here keep the defaults of
// cliConf, so a row also checks that the parser left them alone. Both ports must be passed even
// when the command line names one, because the parser copies it: 8080 name=web wants
// container(8080, 8080, ...).
cliConf container(util::Int hostPort, util::Int containerPort, std::string filter, std::string value) {
  cliConf c;
  c.HostPort = hostPort;
  c.ContainerPort = containerPort;
  c.Filter = std::move(filter);
  c.FilterValue = std::move(value);
  return c;
}

// Expected configuration of a host mode run. ContainerPort, Filter and FilterValue stay at their
// defaults, since host mode takes no such arguments. The endpoints are compared in the order
// given, repeats included.
cliConf host(util::Int port, std::vector<std::string> endpoints) {
  cliConf c;
  c.Host = true;
  c.HostPort = port;
  c.Endpoints = std::move(endpoints);
  return c;
}

// Returns a changed copy, so that a row can set one more field inside the table's initialiser. The
// change has to take its argument by reference: a lambda taking cliConf by value would compile,
// alter its own copy and leave the expected value as it was.
template <class F>
cliConf with(cliConf c, F change) {
  change(c);
  return c;
}

// Calls the parser within this process, since a valid command line would make the program go on to
// forward. The whole configuration is compared, so an option that also disturbed another field
// would fail its row.
TEST(CommandLineParse, ValidCommandLinesGiveTheirConfiguration) {
  struct Case {
    std::vector<std::string> args;
    cliConf want;
  };
  // The filter is split at its first "=" only: label=com.myorg.key=value gives the filter label
  // and the value com.myorg.key=value. A leading zero does not mean octal, so +065535 is 65535.
  // The listening port may be -5 because container port 1 is given beside it; copied to the
  // container port, -5 would be refused. In --host -- 8080 -- - the first -- ends the options and
  // the second is an endpoint like any other.
  const std::vector<Case> cases = {
      // Container mode.
      {{"--host=false", "8080", "name=web"}, container(8080, 8080, "name", "web")},
      {{"8080", "label=com.myorg.key=value"}, container(8080, 8080, "label", "com.myorg.key=value")},
      {{"8080", "80", "service=web"}, container(8080, 80, "service", "web")},
      {{"8080", "service=web_1.blue-" + std::string(45, 'x')},
       container(8080, 8080, "service", "web_1.blue-" + std::string(45, 'x'))},
      {{"--", "-5", "1", "id=x"}, container(-5, 1, "id", "x")},
      {{"+8080", "+065535", "id=x"}, container(8080, 65535, "id", "x")},
      {{"--", kIntMinText, "80", "id=x"}, container(util::kIntMin, 80, "id", "x")},
      {{"--remote-client", "8080", "id=x"},
       with(container(8080, 8080, "id", "x"), [](cliConf& c) { c.remoteClient = true; })},
      {{"--host", "--host=false", "8080", "id=x"}, container(8080, 8080, "id", "x")},
      {{"--docker-host", "--host", "8080", "id=x"},
       with(container(8080, 8080, "id", "x"), [](cliConf& c) { c.DockerHost = "--host"; })},
      {{"--policy=round_robin", "-docker-host=", "8080", "id=x"},
       with(container(8080, 8080, "id", "x"), [](cliConf& c) { c.Policy = "round_robin"; })},
      {{"--help=false", "-v=0", "8080", "id=x"}, container(8080, 8080, "id", "x")},
      {{"--proxy-protocol", "v2", "8080", "id=x"},
       with(container(8080, 8080, "id", "x"), [](cliConf& c) { c.ProxyProtocol = balancer::ProxyProtocol::kV2; })},

      // Host mode.
      {{"--host", "--remote-client", "8080"},
       with(host(8080, {}), [](cliConf& c) { c.remoteClient = true; })},
      {{"--host", "--remote-client", "8080", "a"},
       with(host(8080, {"a"}), [](cliConf& c) { c.remoteClient = true; })},
      {{"--docker-host=10.0.0.9", "--host", "8080", "9000"},
       with(host(8080, {"9000"}), [](cliConf& c) { c.DockerHost = "10.0.0.9"; })},
      {{"--host", "8080", "9000", "9000", "-x", "--policy", "y"},
       host(8080, {"9000", "9000", "-x", "--policy", "y"})},
      {{"-host", "-policy", "round_robin", "8080", "a:1:id"},
       with(host(8080, {"a:1:id"}), [](cliConf& c) { c.Policy = "round_robin"; })},
      {{"--policy=a", "--policy", "b", "--host=0", "--host=True", "8080", "x"},
       with(host(8080, {"x"}), [](cliConf& c) { c.Policy = "b"; })},
      {{"--policy=", "--host=t", "8080", "x"}, with(host(8080, {"x"}), [](cliConf& c) { c.Policy = ""; })},
      {{"--policy", "--", "--host", "8080", "x"}, with(host(8080, {"x"}), [](cliConf& c) { c.Policy = "--"; })},
      {{"--host", "--", "8080", "--", "-"}, host(8080, {"--", "-"})},
      {{"--proxy-protocol=v1", "--host", "8080", "9000"},
       with(host(8080, {"9000"}), [](cliConf& c) { c.ProxyProtocol = balancer::ProxyProtocol::kV1; })},
      // The last one given counts.
      {{"--proxy-protocol=v1", "--proxy-protocol=v2", "--host", "8080", "9000"},
       with(host(8080, {"9000"}), [](cliConf& c) { c.ProxyProtocol = balancer::ProxyProtocol::kV2; })},
      {{"--host", "8080", "[::1]:9000", "[::1]:9001:v6", ":9002"}, host(8080, {"[::1]:9000", "[::1]:9001:v6", ":9002"})},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    cli::ParseOutcome got = cli::parseCliArgs(c.args);
    // Must be an ASSERT: the next line dereferences conf, which is empty when the parser refused
    // the arguments. The message then shows how the parser wanted to end the program.
    ASSERT_TRUE(got.conf.has_value()) << "ends with status " << got.exit.status << ": " << got.exit.out;
    EXPECT_EQ(*got.conf, c.want);
  }
}

// Each port argument is an integer of the build's own width: one beyond it
// is the usage error of any out-of-range port. One that fits is taken as the
// listening port as it is; as the container port (given, or copied from the
// listening port) it must also be a port the balancer can dial.
TEST(CommandLineParse, PortsFollowTheIntWidth) {
  // The same number is tried in each port position, and what is expected depends on whether it
  // fits the integer type and on which command line holds it.
  for (const auto& c : kWidthCases) {
    SCOPED_TRACE(c.text);
    const std::string outOfRange = usage("parsing \"" + c.text + "\": value out of range");
    // The -- keeps a negative number from being read as an option. The second line needs none,
    // because 8080 as the first positional argument has already ended the options.
    const std::vector<std::vector<std::string>> commandLines = {
        {"--", c.text, "id=x"},            // host port, copied to the container port
        {"8080", c.text, "id=x"},          // container port
        {"--host", "--", c.text, "9000"},  // host mode's port
    };
    for (const auto& args : commandLines) {
      SCOPED_TRACE(joined(args));
      cli::ParseOutcome got = cli::parseCliArgs(args);
      // Conversion fails before the range of a container port matters, so all three command lines
      // give the same text.
      if (!c.fits()) {
        ASSERT_FALSE(got.conf.has_value());
        EXPECT_EQ(got.exit, (cli::ExitOutcome{outOfRange, 1}));
        continue;
      }
      // Picks the first two command lines, where the number ends up as the container port. They
      // are expected to fail for every number that fits, which holds only while the fitting
      // entries of kWidthCases lie outside 1 to 65535. An entry such as 80 would break this
      // branch.
      if (args[0] != "--host") {
        ASSERT_FALSE(got.conf.has_value());
        EXPECT_EQ(got.exit, (cli::ExitOutcome{usage("container port " + c.text + " is not from 1 to 65535"), 1}));
        continue;
      }
      ASSERT_TRUE(got.conf.has_value()) << got.exit.out;
      // The value is read only here, after fits() has held. Host mode stores the listening port
      // without a range check of its own, so even the extremes of the type come through unchanged.
      EXPECT_EQ(got.conf->HostPort, *c.value);
      // Nothing is copied from the listening port in host mode.
      EXPECT_EQ(got.conf->ContainerPort, 0);
    }
  }

  // The program itself, as a user runs it.
  for (const std::string& text : {kPastIntMaxText, kPastIntMinText}) {
    SCOPED_TRACE(text);
    // The same refusal through the real process, which also checks that the parser's outcome
    // reaches standard output and the exit status.
    ProcessResult r = RunProgram({"--host", "--", text, "9000"});
    EXPECT_EQ(r.out, usage("parsing \"" + text + "\": value out of range"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
  }
}

// Runs `body` in a child process (a death test of this program) whose
// standard output is fully buffered, as when redirected, and joined to its
// standard error, which the death test captures. Returns what the child
// printed and how it ended; a body that returns ends it with status 99.
cli::ExitOutcome runInChild(const std::function<void()>& body) {
  // Stays -1 if the child's end is never reported, a value that none of the cases expects.
  int status = -1;
  std::string out;
  // The order inside the child matters. The first flush sends off text buffered earlier, which
  // would otherwise land in the captured output once descriptor 1 is redirected. The last flush is
  // needed because _Exit does not write out stdio buffers. A body that ends the process itself
  // skips both closing lines, so its buffered text shows only if the code under test flushed it.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(2, 1);
        std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        body();
        std::fflush(stdout);
        std::_Exit(99);
      },
      [&](int how) {
        // This predicate and the matcher below run in the parent, so they can store what they see
        // in the local variables. Both accept everything and leave the judging to the caller.
        // Returning false here would also keep the matcher from being asked, and the text would be
        // lost.
        status = how;
        return true;
      },
      ::testing::Truly([&](const std::string& text) {
        out = text;
        return true;
      }));
#if defined(_WIN32)
  // The C runtime's text mode writes each line feed as CR LF.
  for (size_t at; (at = out.find("\r\n")) != std::string::npos;) out.erase(at, 1);
  // The loop above drops only the CR of each pair. The status is the plain exit code on this
  // platform and needs no decoding.
  return {out, status};
#else
  // A child ended by a signal gives the negative signal number, for example -9 for SIGKILL, which
  // cannot be mistaken for an exit code.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status)};
#endif
}

// These functions end the process, so each body runs in a child of its own through runInChild.
TEST(FatalErrorPath, PrintsTheTextAndEndsAtOnce) {
  struct Case {
    std::string name;
    std::function<void()> body;
    cli::ExitOutcome want;
  };
  // Status 99 is how a row sees that the call returned: exitIfErr with a success falls through to
  // the end of the child, while the other rows must end with 0 or 1 before that point.
  const std::vector<Case> cases = {
      {"exit without an error", [] { cli::exit(std::nullopt); }, {"", 0}},
      {"exit with an error", [] { cli::exit(util::Error("boom")); }, {"boom\n", 1}},
      {"exitIfErr with success returns", [] { cli::exitIfErr(util::Status{}); }, {"", 99}},
      {"exitIfErr with an error", [] { cli::exitIfErr(util::Error("listen tcp :80: denied")); },
       {"listen tcp :80: denied\n", 1}},
      {"usageErr", [] { cli::usageErr(util::Error("port missing")); }, {usage("port missing"), 1}},
      // Output still in the buffer must not be lost.
      {"earlier output is flushed",
       [] {
         // There is no line feed and the buffer is full size, so this text is still in memory when
         // cli::exit is called. Without a flush there the row would see at most "x".
         std::fputs("Forwarding 1 to ", stdout);
         cli::exit(util::Error("x"));
       },
       {"Forwarding 1 to x\n", 1}},
      // The caller's later steps never run.
      {"nothing after exit runs",
       [] {
         cli::exit(util::Error("first"));
         // If cli::exit returned, the output would be "first" and "second" on two lines and the
         // status 99, so both checks would catch it.
         std::fputs("second\n", stdout);
       },
       {"first\n", 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cli::ExitOutcome got = runInChild(c.body);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.status, c.want.status);
  }
}

// Has no link to std::exception, so a handler for that type does not catch it and there is no
// what() text to pass on.
struct NotAnException {};

// at() checks its index, so asking an empty vector for element 3 throws std::out_of_range.
void outOfRange() { (void)std::vector<int>{}.at(3); }

TEST(RecoveryStep, TurnsAnEscapingFaultIntoAFatalError) {
  // The standard library's own text must come through unchanged.
  std::string outOfRangeText;
  // The wording of what() differs between standard libraries, so it is taken from a real throw
  // here instead of being written into the table.
  try {
    outOfRange();
  } catch (const std::out_of_range& e) {
    outOfRangeText = e.what();
  }
  // An empty text would mean that nothing was caught, and the row below would then compare against
  // nothing useful.
  ASSERT_FALSE(outOfRangeText.empty());

  struct Case {
    std::string name;
    std::function<void()> body;
    // Empty when the body is expected to return normally.
    std::optional<std::string> wantError;
  };
  // An exception derived from std::exception must keep its own message. Anything else that is
  // thrown, a struct or an integer, has none and gets one fixed text.
  const std::vector<Case> cases = {
      {"normal return", [] {}, std::nullopt},
      {"runtime_error", [] { throw std::runtime_error("boom"); }, "boom"},
      {"standard library fault", outOfRange, outOfRangeText},
      {"not an exception", [] { throw NotAnException{}; }, "unexpected error"},
      {"integer", [] { throw 42; }, "unexpected error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    // The flag is set before the body runs, so it holds for throwing bodies too. Without it, a
    // recoverFault that never called its argument would pass the normal return row.
    std::optional<util::Error> got = cli::recoverFault([&] {
      ran = true;
      c.body();
    });
    EXPECT_TRUE(ran);
    // Must stop the test on a mismatch, because wantError is dereferenced below whenever an error
    // came back.
    ASSERT_EQ(got.has_value(), c.wantError.has_value());
    if (got) {
      EXPECT_EQ(got->Message(), *c.wantError);
      // Follows the fault to what the program would print and return: "boom" becomes "boom" with a
      // line feed and status 1. No fault gives no output and status 0, the same pairs that
      // cli::exit is held to above.
      EXPECT_EQ(cli::exitOutcome(got), (cli::ExitOutcome{*c.wantError + "\n", 1}));
    } else {
      EXPECT_EQ(cli::exitOutcome(got), (cli::ExitOutcome{"", 0}));
    }
  }
}

}  // namespace
}  // namespace portlark::testing
