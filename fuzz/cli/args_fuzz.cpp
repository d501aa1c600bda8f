// The command-line reader on any arguments (the input holds them separated
// by NUL bytes, as the kernel hands them over). Every outcome is a valid
// configuration (its endpoints and container port usable) or a way to end;
// a configuration written back as canonical options reads as the same
// configuration.
#include "cli/cli.h"
#include "forwarding/proxy_protocol.h"
#include "pool/endpoint.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using portlark::cli::cliConf;
using portlark::cli::parseCliArgs;

[[noreturn]] void fail(const char* what, const std::vector<std::string>& args) {
  std::fprintf(stderr, "property broken: %s\narguments:", what);
  for (const auto& a : args) std::fprintf(stderr, " [%s]", a.c_str());
  std::fprintf(stderr, "\n");
  std::abort();
}

// substr stops at the end of a shorter text, so such a text compares unequal instead of throwing.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::vector<std::string> canonical(const cliConf& c) {
  std::vector<std::string> args = {
      std::string("--host=") + (c.Host ? "true" : "false"),
      "--docker-host=" + c.DockerHost,
      "--policy=" + c.Policy,
      std::string("--remote-client=") + (c.remoteClient ? "true" : "false"),
  };
  // Off has no name: the option is left out.
  if (c.ProxyProtocol != portlark::balancer::ProxyProtocol::kOff) {
    args.push_back("--proxy-protocol=" + std::string(portlark::balancer::ProxyProtocolName(c.ProxyProtocol)));
  }
  args.insert(args.end(), {"--", std::to_string(c.HostPort)});
  if (c.Host) {
    args.insert(args.end(), c.Endpoints.begin(), c.Endpoints.end());
  } else {
    args.push_back(std::to_string(c.ContainerPort));
    args.push_back(c.Filter + "=" + c.FilterValue);
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (input.empty()) args.clear();

  const auto outcome = parseCliArgs(args);
  if (!outcome.conf) {
    const auto& exit = outcome.exit;
    if (exit.out.empty() || exit.out.back() != '\n') fail("an ending without a text", args);
    if (exit.status == 0 && !startsWith(exit.out, "Usage:") && !startsWith(exit.out, "portlark version ")) {
      fail("a successful ending that is neither help nor version", args);
    }
    if (exit.status != 0 && exit.status != 1) fail("an exit status other than 0 or 1", args);
    return 0;
  }

  const cliConf& conf = *outcome.conf;
  if (conf.Help || conf.Version) fail("help or version in a configuration", args);
  if (!conf.Host && conf.Filter != "id" && conf.Filter != "name" && conf.Filter != "label") {
    fail("container mode without a known filter", args);
  }
  if (conf.Host && conf.Endpoints.empty() && !conf.remoteClient) fail("host mode without endpoints", args);
  // What is accepted can be forwarded to: every endpoint reads, and the
  // container port is one the balancer container's endpoints can carry.
  if (conf.Host) {
    for (const auto& text : conf.Endpoints) {
      if (!portlark::balancer::ParseEndpoint(text).ok()) fail("an endpoint that does not read was accepted", args);
    }
  } else if (conf.ContainerPort < 1 || conf.ContainerPort > 65535) {
    fail("a container port outside 1 to 65535 was accepted", args);
  }

  const auto again = parseCliArgs(canonical(conf));
  if (!again.conf) fail("the canonical form of a configuration is refused", canonical(conf));
  if (!(*again.conf == conf)) fail("the canonical form reads as another configuration", args);
  return 0;
}
