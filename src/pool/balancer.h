// The TCP balancer: listens on one port on all local addresses and pipes
// every accepted connection to an endpoint picked by its policy. Its
// endpoint list can be changed while it runs (ListenForEndpoints).
#pragma once

#include "forwarding/proxy_protocol.h"
#include "pool/dial_choice.h"
#include "pool/endpoint.h"
#include "pool/endpoint_health.h"
#include "pool/schedule.h"
#include "util/int.h"
#include "util/io_pool.h"
#include "util/result.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace portlark::balancer {

class PortServer;

class Balancer final : public DialChoice {
 public:
  // Never fails. `policy` is looked up lower-cased ("random",
  // "round_robin", "least_conn", which counts each endpoint's open
  // connections from the pick until the pair closes); any other name logs
  //   Defaulting to random policy. Unknown scheduling policy <name>.
  // and selects at random. The balancer keeps its own copy of `endpoints`.
  static std::unique_ptr<Balancer> New(util::Int port, Endpoints endpoints, std::string_view policy);
  ~Balancer();

  // One endpoint of `e` picked by the policy under the shared lock; the zero
  // endpoint when `e` is empty.
  Endpoint Select(const Endpoints& e);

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

  // The guard of the endpoint list.
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  void RLock() { lock_.lock_shared(); }
  void RUnlock() { lock_.unlock_shared(); }

  util::Int Port() const { return port_; }
  // The current list, taken under the shared lock; O(1), and unchanged by
  // later changes of the balancer's list.
  Endpoints Snapshot();
  // The Addr() of the endpoint the policy picks from the current list, for
  // the next accepted connection, under one shared hold and without copying
  // the list; nullopt when the list is empty.
  std::optional<std::string> NextDestination();

  // For the pairs' dials (dial_choice.h). With no endpoint failing, Next for
  // a first try is NextDestination's pick and Dialled of a success costs
  // one relaxed load.
  std::optional<DialPick> Next(const std::vector<std::string>& tried) override;
  void Dialled(const DialPick& pick, DialOutcome outcome, const util::Error* why = nullptr) override;
  // What the balancer knows of failing endpoints: read by the update
  // service's list, staged by tests.
  EndpointHealth& Health() { return health_; }
  // Apply one change. The new list is built beside the current one, which
  // readers go on using, and swapped in under the exclusive lock; the
  // change holds for every selection that starts after the call returns.
  void AddEndpoint(const Endpoint& ep);
  void DeleteEndpoint(std::string_view id);

  // The loops that run the update service and name lookups (and, where
  // there is no event loop of our own, the accept loop and the pairs).
  util::IoPool& Pool() { return *pool_; }
  // The accept side and the loops the connection pairs live on (serve.h).
  PortServer& Server() { return *server_; }

 private:
  Balancer(util::Int port, Endpoints endpoints, std::unique_ptr<Policy> policy, bool counted);

  // Forgets the failures of endpoints no longer in the list; under changes_.
  void forgetGone();
  // Builds the next list from the current one with `change` and swaps it in;
  // has the loops forget the figures of endpoints gone for good now and then.
  template <typename Change>
  void changeEndpoints(Change&& change);
  template <typename Change>
  void changeUnderLock(Change& change);

  const util::Int port_;
  // Read under lock_ (shared) or changes_; replaced under both (lock_
  // exclusive), so a change is built without keeping readers waiting.
  Endpoints endpoints_;
  std::shared_mutex lock_;
  std::mutex changes_;  // one change at a time
  size_t longestSinceTrim_ = 0;  // guarded by changes_
  uint64_t lastSerial_ = 0;      // the latest endpoint's Serial; guarded by changes_
  size_t goneSinceForget_ = 0;   // endpoints that left the list since; guarded by changes_
  // Whether endpoints carry their open connections (least_conn), fixed at
  // construction; the other policies' picks then cost no atomic.
  const bool counted_;
  std::unique_ptr<Policy> policy_;  // fixed at construction
  EndpointHealth health_;
  std::unique_ptr<util::IoPool> pool_;
  // Accepts and pipes on the port; made with the balancer, ended before the
  // pool.
  std::unique_ptr<PortServer> server_;
  std::atomic<util::Int> listeningPort_{0};
  ProxyProtocol proxy_ = ProxyProtocol::kOff;  // set before Start, read by its loops
};

}  // namespace portlark::balancer
