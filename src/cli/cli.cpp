// Command-line reading, the help and version texts, and the fatal-error path.
#include "cli/cli.h"

#include "forwarding/proxy_protocol.h"
#include "pool/endpoint.h"
#include "portlark/version.h"
#include "swarm/selection.h"
#include "util/util.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <variant>

namespace portlark::cli {
namespace {

// Turns the argument list into either a filled configuration or a text with an exit status, and
// ends the process when there is no configuration to go on with. parseCli drops the program name
// and calls parseCliArgs, which lets OptionParser write options straight into the configuration
// and then checks the positional arguments in order. A refusal travels back as an ExitOutcome, and
// only endProcess prints it and terminates. Options have to be registered before Parse runs, and
// the fields they point at must outlive that call.
constexpr std::string_view kUsage =
    "Usage: portlark [options...] <port> [<container port> <filter>] [endpoints...]\n"
    "try 'portlark --help' for more.\n";

// Ends with a line feed and one empty line; printing adds one more.
constexpr std::string_view kHelp =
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
    "\n";

// Matches whole, case-sensitive spellings only: "True" is accepted, while "tRUE", "yes" and an
// empty text are errors.
util::Result<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return util::Error("parsing " + util::Quote(text) + ": invalid syntax");
}

// Reads options in front of the positional arguments. Options are named
// without dashes and write straight into the fields they were registered
// with, so a field's value before parsing is the option's default.
class OptionParser {
 public:
  // Several names may share one field, as "h" and "help" do; the last one given wins, so "-h
  // --help=false" leaves it false.
  void Bool(std::string name, bool* field) { options_.push_back({std::move(name), field}); }
  void Text(std::string name, std::string* field) { options_.push_back({std::move(name), field}); }
  // The same for an option without a default: nullopt unless given.
  void Text(std::string name, std::optional<std::string>* field) { options_.push_back({std::move(name), field}); }

  // The positional arguments, or the first error.
  util::Result<std::vector<std::string>> Parse(const std::vector<std::string>& args) {
    // Index of the next unread argument. When the loop ends it marks the first positional one: for
    // {"--host", "8080", "9000"} it stops at 1.
    size_t i = 0;
    while (i < args.size()) {
      const std::string& arg = args[i];
      // The first positional argument ends option reading for good, so in "8080 --host" both words
      // are positional. A negative number such as "-1" does count as an option and fails as
      // undefined.
      if (arg.size() < 2 || arg[0] != '-') break;  // a word, a number or "-" alone
      size_t dashes = 1;
      if (arg[1] == '-') {
        dashes = 2;
        if (arg.size() == 2) {  // "--" ends the options and is dropped
          ++i;
          break;
        }
      }
      // One dash or two give the same name, so "-host" equals "--host". Short options do not
      // combine: "-hv" looks up "hv".
      std::string name = arg.substr(dashes);
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return util::Error("bad flag syntax: " + arg);
      }
      ++i;

      // The first character is part of the name even when it is "=".
      std::optional<std::string> value;
      // Splits at the first "=", so "--policy=a=b" has the value "a=b". "--policy=" yields an
      // empty value, which differs from none and does not consume the next argument. The value is
      // copied before the name is cut, since the cut discards it.
      if (size_t eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }

      const option* opt = find(name);
      if (!opt) return util::Error("flag provided but not defined: -" + name);

      if (auto* field = std::get_if<bool*>(&opt->field)) {
        // A bare boolean never takes the following word: "--host false" sets true and leaves
        // "false" as the first positional argument.
        if (!value) {
          **field = true;
          continue;
        }
        auto b = parseBool(*value);
        if (!b) {
          return util::Error("invalid boolean value " + util::Quote(*value) + " for -" + name + ": " +
                             b.error().Message());
        }
        **field = *b;
        continue;
      }

      if (!value) {
        // The index has already moved past the option, so reaching the end means no value follows.
        // Otherwise the next argument is consumed even with dashes: "--policy --host" sets the
        // policy to "--host".
        if (i == args.size()) return util::Error("flag needs an argument: -" + name);
        value = args[i++];  // whatever it looks like
      }
      if (auto* field = std::get_if<std::string*>(&opt->field)) {
        **field = std::move(*value);
      } else {
        *std::get<std::optional<std::string>*>(opt->field) = std::move(*value);
      }
    }
    return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  }

 private:
  // The pointer's type decides how a value is read and whether it may be omitted. The pointers own
  // nothing.
  struct option {
    std::string name;
    std::variant<bool*, std::string*, std::optional<std::string>*> field;
  };

  // Returns null for an unknown name. The result points into the vector, so registering another
  // option would invalidate it.
  const option* find(const std::string& name) const {
    for (const auto& o : options_) {
      if (o.name == name) return &o;
    }
    return nullptr;
  }

  std::vector<option> options_;
};

// The usage text already ends with a line feed and exitOutcome adds another, so the message closes
// with an empty line.
ExitOutcome usageOutcome(std::string_view text) {
  return exitOutcome(util::Error("portlark: " + std::string(text) + "\n" + std::string(kUsage)));
}

// An empty configuration means "end now", not necessarily an error: help and version come through
// here with status 0.
ParseOutcome failed(ExitOutcome e) { return ParseOutcome{std::nullopt, std::move(e)}; }

// _Exit runs no exit handlers or static destructors and need not flush streams, hence the explicit
// flush. Registered clean-up actions must have run before this call.
[[noreturn]] void endProcess(const ExitOutcome& e) {
  if (!e.out.empty()) std::fwrite(e.out.data(), 1, e.out.size(), stdout);
  std::fflush(stdout);
  std::_Exit(e.status);
}

}  // namespace

ExitOutcome exitOutcome(const std::optional<util::Error>& err) {
  if (!err) return {"", 0};
  return {err->Message() + "\n", 1};
}

void exit(const std::optional<util::Error>& err) { endProcess(exitOutcome(err)); }

void exit(const ExitOutcome& outcome) { endProcess(outcome); }

void exitIfErr(const util::Status& status) {
  if (!status.ok()) cli::exit(status.error());
}

void usageErr(const util::Error& err) { endProcess(usageOutcome(err.Message())); }

ParseOutcome parseCliArgs(const std::vector<std::string>& args) {
  cliConf conf;
  OptionParser parser;
  parser.Bool("host", &conf.Host);
  parser.Text("docker-host", &conf.DockerHost);
  parser.Bool("h", &conf.Help);
  parser.Bool("help", &conf.Help);
  parser.Bool("v", &conf.Version);
  parser.Bool("version", &conf.Version);
  parser.Text("policy", &conf.Policy);
  std::optional<std::string> proxyProtocol;
  parser.Text("proxy-protocol", &proxyProtocol);
  // Not listed in the help text. Its effect here is to let host mode start with a port and no
  // endpoints.
  parser.Bool("remote-client", &conf.remoteClient);

  auto parsed = parser.Parse(args);
  if (!parsed) return failed(exitOutcome(parsed.error()));
  const std::vector<std::string>& pos = *parsed;

  // Comes before the positional checks, so "--help" works without a port. An option error still
  // wins, because Parse has read all options by now.
  if (conf.Help) return failed({std::string(kHelp) + "\n", 0});
  if (conf.Version) return failed({"portlark version " + std::string(kVersion) + "\n", 0});

  // Being optional, an explicitly empty value still reaches the parser instead of passing for an
  // absent option.
  if (proxyProtocol) {
    auto version = balancer::ParseProxyProtocol(*proxyProtocol);
    if (!version.ok()) return failed(usageOutcome(version.error().Message()));
    conf.ProxyProtocol = *version;
  }

  if (pos.empty()) return failed(usageOutcome("port missing"));
  if (pos.size() == 1) {
    if (!conf.Host) return failed(usageOutcome("filter missing"));
    if (!conf.remoteClient) return failed(usageOutcome("endpoint(s) missing"));
  }

  auto hostPort = util::ParseInt(pos[0]);
  if (!hostPort) return failed(usageOutcome(hostPort.error().Message()));
  conf.HostPort = *hostPort;

  if (conf.Host) {
    // Refused here rather than at the first client sent to it.
    for (auto it = pos.begin() + 1; it != pos.end(); ++it) {
      if (auto ep = balancer::ParseEndpoint(*it); !ep.ok()) return failed(usageOutcome(ep.error().Message()));
    }
    // The endpoints were parsed only to check them; the original strings are what is kept.
    conf.Endpoints.assign(pos.begin() + 1, pos.end());
    return {std::move(conf), {}};
  }

  std::string filter;
  // One filter selects the pool; a second would be silently dropped.
  if (pos.size() > 3) return failed(usageOutcome("one filter only; unexpected argument " + pos[3]));
  // At least two arguments remain here, as a lone port was refused above. "8080 80 name=web"
  // forwards to 80, while "8080 name=web" reuses 8080.
  if (pos.size() >= 3) {
    auto containerPort = util::ParseInt(pos[1]);
    if (!containerPort) return failed(usageOutcome(containerPort.error().Message()));
    conf.ContainerPort = *containerPort;
    filter = pos[2];
  } else {
    conf.ContainerPort = conf.HostPort;
    filter = pos[1];
  }

  // Every container becomes an endpoint on this port, which the balancer
  // container's own command line must accept.
  if (conf.ContainerPort < balancer::kFirstPort || conf.ContainerPort > balancer::kLastPort) {
    return failed(usageOutcome("container port " + std::to_string(conf.ContainerPort) + " is not from 1 to 65535"));
  }

  // Only the first "=" separates, so "label=com.myorg.key=value" gives "label" and
  // "com.myorg.key=value".
  size_t eq = filter.find('=');
  if (eq == std::string::npos) return failed(usageOutcome("Invalid filter."));
  conf.Filter = filter.substr(0, eq);
  conf.FilterValue = filter.substr(eq + 1);
  if (conf.Filter != "id" && conf.Filter != "name" && conf.Filter != "label" && conf.Filter != "service") {
    return failed(usageOutcome("Invalid filter " + conf.Filter));
  }
  // The daemon would take an empty id or label as matching every container.
  if (conf.FilterValue.empty()) return failed(usageOutcome("Invalid filter " + filter + " (nothing after =)"));
  if (conf.Filter == "service") {
    if (auto valid = swarm::CheckServiceValue(conf.FilterValue); !valid) {
      return failed(usageOutcome("Invalid filter " + filter + " (" + valid.error().Message() + ")"));
    }
  }
  return {std::move(conf), {}};
}

cliConf parseCli(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome outcome = parseCliArgs(args);
  if (!outcome.conf) endProcess(outcome.exit);
  return std::move(*outcome.conf);
}

// Nullopt means the body returned normally. A body that calls exit ends the process without coming
// back here.
std::optional<util::Error> recoverFault(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return util::Error(e.what());
  } catch (...) {
    return util::Error("unexpected error");
  }
  return std::nullopt;
}

}  // namespace portlark::cli
