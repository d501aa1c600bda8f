// The endpoint update service: an HTTP/1.1 server on all local addresses
// that answers GET and HEAD /endpoints with the balancer's list (200, JSON,
// see WriteEndpointList) and GET and HEAD /metrics with its figures (200,
// the Prometheus text format, metrics.h), any other method there 405; and otherwise
// reads an update message from every request and applies it to the list
// (200), or answers 400 and changes nothing when the message cannot be read
// or adds an endpoint that fails CheckEndpoint. With a token, every request
// must carry "Authorization: Bearer <token>", else it is answered 401 from
// its head alone, its body unread, and nothing changes. A listener accepts;
// each connection is a session that owns its stream and reads every step
// under a deadline, so neither a slow client nor many idle ones can hold
// descriptors the balancer needs.
#pragma once

#include "util/int.h"
#include "util/io_pool.h"
#include "util/result.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace portlark::balancer {

class EndpointSink;
class PortServer;

// The environment variable that holds the token host mode asks of every
// update request.
inline constexpr std::string_view kUpdateTokenVariable = "PORTLARK_UPDATE_TOKEN";

// The token `text` gives, without the spaces and tabs around it (a header
// value loses them too). Fails, with a message that names
// kUpdateTokenVariable, when nothing is left or a control character is.
[[nodiscard]] util::Result<std::string> ReadUpdateToken(std::string_view text);

class UpdateService {
 public:
  // How long each wait on a client may last, and how many connections are
  // served at once.
  struct Limits {
    // From the first byte of a request to the end of its head.
    std::chrono::milliseconds head{std::chrono::seconds(30)};
    // Between two reads of a body that make progress.
    std::chrono::milliseconds bodyIdle{std::chrono::seconds(30)};
    // Once bodyRateGrace has passed since a body began, it must have
    // averaged at least bodyMinRate bytes a second since then, else the
    // connection is closed: a body that crawls, a byte now and then inside
    // bodyIdle, must not hold its place for as long as it likes. 0 turns
    // the rule off.
    size_t bodyMinRate = 1024;
    std::chrono::milliseconds bodyRateGrace{std::chrono::seconds(10)};
    // A connection with no request under way, before its first one too.
    std::chrono::milliseconds keepAliveIdle{std::chrono::minutes(2)};
    // Writing one answer.
    std::chrono::milliseconds write{std::chrono::seconds(30)};
    // Connections served at once; 0 means a quarter of the open-file limit
    // when the service is made. At the cap a new connection takes the place
    // of the one idle for longest; it is closed at once when none is idle,
    // which is logged at most once a minute:
    //   update service: all <cap> connections busy; closed <n> new connection(s)
    size_t connections = 0;
  };

  // Every request the head or trailer of which, or any chunk header, needs
  // more than this to be read whole is refused: 431 for a head, 400 for the
  // rest, and the connection is closed. A body streams through in pieces.
  static constexpr size_t kMaxBuffered = 8192;

  // What the service works on; each must outlive every connection (they
  // end when `pool` stops).
  struct Served {
    EndpointSink& endpoints;  // takes every accepted change; GET /endpoints shows it
    PortServer& server;       // whose loops' counters GET /metrics shows
    util::IoPool& pool;       // the loops the connections run on
  };

  // With a `token` (as ReadUpdateToken gives it) each request must carry
  // it; each refusal is counted and logged at most once a second:
  //   update service: refused <n> request(s) without the update token
  explicit UpdateService(Served served);
  UpdateService(Served served, Limits limits, std::optional<std::string> token = std::nullopt);
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // Listens on `port` on all local addresses and serves until `stop` is
  // requested (success) or accepting fails for good; blocks the calling
  // thread meanwhile. A listen failure ("listen tcp :<port>: <reason>") or
  // the accept failure that ends it is logged and returned. Connections
  // still open when it returns are served on until they end. Once.
  util::Status Run(util::Int port, std::stop_token stop = {});

  // The port Run listens on (the one the system chose for port 0); 0 before
  // and after.
  util::Int ListeningPort() const { return listeningPort_.load(); }

  // Serves one connection already made, as Run serves an accepted one (its
  // deadlines and its cap apply), on the socket's own loop, which must be
  // one of the served pool's. Returns at once. Safe from any thread.
  void Serve(boost::asio::ip::tcp::socket socket);
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
  // The same over one end of a socket pair, for fuzz targets and tests that
  // drive the connection loop without TCP.
  void Serve(boost::asio::local::stream_protocol::socket socket);
#endif

  // The connections served now, and how many of them wait idle.
  struct Counts {
    size_t open = 0;
    size_t idle = 0;
  };
  Counts ConnectionsForTesting() const;

  struct Registry;  // the connections, shared with the sessions
  struct Gate;      // the token and its refusals, shared with the sessions
  struct Answered;  // the requests answered, shared with the sessions

 private:
  const Served served_;
  Limits limits_;  // the cap filled in; fixed at construction
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<const Gate> gate_;
  std::shared_ptr<Answered> answered_;
  std::atomic<util::Int> listeningPort_{0};
};

}  // namespace portlark::balancer
