// The TCP balancer of host mode, the three parts run together: the pool of
// endpoints (pool/), the data path that listens on one port on all local
// addresses and pipes every accepted connection to the pool's pick
// (forwarding/), and the update service that changes the pool while it runs
// (update_service/). The parts know each other only through the interfaces
// this joins: the data path asks a DialChoice, the service sends to an
// EndpointSink.
#pragma once

#include "forwarding/proxy_protocol.h"
#include "forwarding/serve.h"
#include "pool/endpoint.h"
#include "pool/endpoint_pool.h"
#include "update_service/update_service.h"
#include "util/int.h"
#include "util/io_pool.h"
#include "util/result.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace portlark::balancer {

// The pool's operations (endpoint_pool.h) are the balancer's own.
class Balancer final : public EndpointPool {
 public:
  // Never fails; `policy` as EndpointPool takes it.
  static std::unique_ptr<Balancer> New(util::Int port, Endpoints endpoints, std::string_view policy);
  ~Balancer() override;

  // Listens on Port() and accepts until `stop` is requested or the listener
  // fails for good; blocks the calling thread meanwhile. Once listening, and
  // before the first accept, calls `onListening` with the port it got (the
  // one the system chose when Port() is 0); not at all when the listen
  // fails. Returns the listen failure (nothing logged), or success once the
  // accept loop has ended (after logging "Connection is closed for port:
  // <port>"). Connections already piping go on after it returns.
  util::Status Start(std::stop_token stop = {}, const std::function<void(util::Int port)>& onListening = {});

  // The port the listener is bound to while Start accepts (the one the
  // system chose when Port() is 0); 0 before the listen and after the loop.
  util::Int ListeningPort() const { return listeningPort_.load(); }

  // Serves endpoint updates over HTTP on `port` until the server fails for
  // good; blocks the calling thread meanwhile. The failure is logged and
  // returned. A requested `stop` closes the listener and returns success;
  // connections already open are served until they end or the pool stops.
  // An UpdateService with its default deadlines and cap (update_service.h);
  // with a `token`, only requests that carry it are served.
  util::Status ListenForEndpoints(util::Int port, std::stop_token stop = {},
                                  std::optional<std::string> token = std::nullopt);

  // Makes every connection to an endpoint open with a PROXY protocol header
  // of `version` (proxy_header.h) naming its client; kOff, the default,
  // sends the client's bytes alone. Before Start, on the thread that calls
  // it.
  void SetProxyProtocol(ProxyProtocol version) { proxy_ = version; }
  ProxyProtocol Proxy() const { return proxy_; }

  util::Int Port() const { return port_; }

  // The loops that run the update service and name lookups (and, where
  // there is no event loop of our own, the accept loop and the pairs).
  util::IoPool& Pool() { return *pool_; }
  // The accept side and the loops the connection pairs live on (serve.h).
  PortServer& Server() { return *server_; }
  // What an update service of this balancer works on.
  UpdateService::Served Updates() { return {*this, *server_, *pool_}; }

 private:
  Balancer(util::Int port, Endpoints endpoints, std::string_view policy);

  const util::Int port_;
  std::unique_ptr<util::IoPool> pool_;
  // Accepts and pipes on the port; made with the balancer, ended before the
  // pool's loops are destroyed (and before the endpoint pool it asks).
  std::unique_ptr<PortServer> server_;
  std::atomic<util::Int> listeningPort_{0};
  ProxyProtocol proxy_ = ProxyProtocol::kOff;  // set before Start, read by its loops
};

}  // namespace portlark::balancer
