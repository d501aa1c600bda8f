// Host mode: the balancer runs in this process, on the main thread.
#include "cli/forward.h"

#include "balancer/balancer.h"
#include "pool/endpoint.h"
#include "update_service/update_service.h"
#include "util/print.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace portlark::cli {
namespace {

constexpr util::Int kUpdatePort = 9923;

// Deliberately never destroyed: the update thread uses it until the process
// ends, which happens right after the accept loop returns. Held here so that
// leak checkers still see it as reachable.
balancer::Balancer* hostBalancer = nullptr;

}  // namespace

util::Status forwardToHost(const cliConf& args) {
  // A token that cannot be sent would shut every client out: refused before
  // anything listens.
  std::optional<std::string> token;
  if (const char* text = std::getenv(std::string(balancer::kUpdateTokenVariable).c_str())) {
    auto read = balancer::ReadUpdateToken(text);
    if (!read.ok()) return read.error();
    token = std::move(*read);
  }

  std::vector<balancer::Endpoint> parsed;
  parsed.reserve(args.Endpoints.size());
  for (const auto& text : args.Endpoints) {
    auto ep = balancer::ParseEndpoint(text);  // read once already, by parseCliArgs
    if (!ep.ok()) return ep.error();
    parsed.push_back(std::move(*ep));
  }
  balancer::Endpoints endpoints(std::move(parsed));

  hostBalancer = balancer::Balancer::New(args.HostPort, endpoints, args.Policy).release();
  hostBalancer->SetProxyProtocol(args.ProxyProtocol);
  balancer::Balancer* b = hostBalancer;

  // The service logs its own failure; forwarding goes on without it.
  std::thread([b, token = std::move(token)] { (void)b->ListenForEndpoints(kUpdatePort, {}, token); }).detach();

  // Told once the port is open, with the port it got: a listen that fails
  // forwards nothing, and port 0 is the system's pick.
  const auto addrs = endpoints.Addrs();
  return b->Start({}, [&addrs](util::Int port) {
    std::string line = "Forwarding " + std::to_string(port) + " to ";
    for (size_t i = 0; i < addrs.size(); ++i) {
      if (i > 0) line += ", ";
      line += addrs[i];
    }
    line += "\n";
    util::PrintOut(line);
  });
}

}  // namespace portlark::cli
