// The data path's face: the accept side of the balancer's port and the
// loops its connection pairs live on: on Linux the event loops of
// event_loop.h (serve_linux.cpp), elsewhere Asio's pool, where one loop
// accepts and hands the connections out (serve_asio.cpp). Where each client
// goes it asks of a DialChoice (pool/dial_choice.h); it knows nothing else
// of the pool.
#pragma once

#include "forwarding/proxy_protocol.h"
#include "pool/dial_choice.h"
#include "util/io_pool.h"
#include "util/result.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace portlark::balancer {

class LoopStats;

class PortServer {
 public:
  // The loops it needs exist from then on, so the descriptors they hold
  // count against the pair budget when it is fitted. Each client goes where
  // `choice` says; name lookups (and, on the Asio path, the accept loop and
  // the pairs) run on `pool`. Both must outlive the server.
  static std::unique_ptr<PortServer> Make(DialChoice& choice, util::IoPool& pool);
  // Ends the pairs still piping.
  virtual ~PortServer() = default;

  // Accepts on `listener` (listening, non-blocking, no-delay handed down to
  // what it accepts) and pipes every connection to the choice's next
  // destination, opening with a PROXY protocol header of `proxy` (kOff: the
  // client's bytes alone), until `stop` is requested or accepting fails for good, then
  // closes the listener and returns. Logs every accept failure as
  // "accept tcp <address>: <reason>", "Operation canceled" for the stop;
  // "No endpoints" for a connection that finds the list empty. Returns a
  // failure only when it could not start at all. Blocks the calling thread.
  virtual util::Status Serve(boost::asio::ip::tcp::acceptor listener, const std::string& address,
                             ProxyProtocol proxy, std::stop_token stop) = 0;

  // Runs `work` on loop `i` (0 <= i < LoopCount()), from that loop's own
  // thread, with its counters (loop_stats.h); soon, between the loop's
  // other work. Work for a loop that is stopping is dropped. Any thread.
  virtual void WithStats(size_t i, std::function<void(LoopStats&)> work) = 0;

  // The loops that accept and pipe, and a way to run `work` on loop `i`
  // (0 <= i < LoopCount()) from its own thread. For tests.
  virtual size_t LoopCount() = 0;
  virtual void PostToLoopForTesting(size_t i, std::function<void()> work) = 0;
  // The connection pairs loop `i` holds now (0 where the pools do not tell).
  virtual size_t PairsOnLoopForTesting(size_t i) = 0;
};

}  // namespace portlark::balancer
