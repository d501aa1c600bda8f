// A fake Docker Engine for tests: an HTTP/1.1 server on a unix socket in a
// temporary folder, or on a loopback TCP port, that records every request
// and answers from a script that the test writes.
//
//   FakeEngine engine;                                   // unix socket
//   engine.On("GET", "/networks/n1", Reply::Json(200, R"({"Containers":{"c1":{}}})"));
//   engine.On("POST", "/networks/n1/disconnect", {Reply::Json(200, "{}"), Reply::Text(500, "boom\n")});
//   auto client = docker::Client::New({engine.DockerHost()});
//   ...
//   auto requests = engine.Requests("POST", "/networks/n1/disconnect");
//   EXPECT_EQ(requests[0].Json(), boost::json::parse(R"({"Container":"c1","Force":true})"));
//
// Paths. A request "/v1.23/networks/n1" has the path "/v1.23/networks/n1"
// and the route "/networks/n1". A rule's path is matched against the route,
// unless it starts with a version prefix itself ("/v1.44/..."), in which
// case it is matched against the whole path. A path ending in "*" matches
// every path that begins with what precedes the "*". OnRegex matches the
// route with a regular expression (whole route). The query never takes part
// in matching.
//
// Rules. Later rules are tried before earlier ones, so a test can override
// what its fixture set up. An unmatched request gets 404 with the JSON body
// {"message":"page not found"}. GET /version has a built-in answer
// ({"ApiVersion":"1.43","MinAPIVersion":"1.12",...}) that SetVersion and
// SetVersionMissing change and any rule for "/version" overrides.
//
// Threads. One engine thread serves all connections, interleaved, so many
// clients may be connected at once (a held event stream blocks nobody). All
// methods may be called from any thread at any time. Handlers run on the
// engine's thread and must not block.
//
// A child process reaches the engine through its environment, for example
// ChildProcess({kProgram, "8080", "80", "name=web"}, {"DOCKER_HOST=" + engine.DockerHost()}).
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace portlark::testing {

// One request as the engine received it.
struct EngineRequest {
  std::string method;    // "POST"
  std::string target;    // as sent: "/v1.23/containers/json?filters=%7B...%7D&limit=0"
  std::string path;      // target before "?", as sent (percent-encoding kept)
  std::string route;     // path without a leading "/v<version>"
  std::string version;   // "1.23"; empty without a version prefix
  std::string rawQuery;  // after "?", as sent
  std::map<std::string, std::string> query;  // decoded ("+" and %XX)
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;

  // The header's value, names compared without regard to case; "" if absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body as JSON; null when it is empty or not JSON.
  boost::json::value Json() const;
};

class StreamHandle;

// An answer. Build one with the static functions; the fields may be changed
// afterwards (for example the status of a Stream).
struct Reply {
  enum class Kind {
    kBody,         // status, Content-Type and a Content-Length body
    kChunked,      // chunked body from `chunks`, then `end`
    kHeld,         // chunked body pushed by the test through `handle`
    kCloseSilently,  // the connection is closed without any answer
    kWire,         // `body` written to the socket as it is, then the connection closed
    kHang,         // nothing is ever sent; the connection stays open until the client closes it
  };
  enum class End {
    kFinalChunk,     // the last-chunk marker: a clean end
    kCut,            // the connection is closed after the last whole chunk
    kCutInsideChunk,  // the last piece is announced one byte longer than it is, then closed
  };

  Kind kind = Kind::kBody;
  unsigned status = 200;
  std::string contentType;  // empty: no Content-Type header
  std::string body;
  std::vector<std::string> chunks;  // empty pieces are skipped (an empty chunk would end the body)
  std::chrono::milliseconds gap{1};  // pause before each chunk
  End end = End::kFinalChunk;
  std::shared_ptr<StreamHandle> handle;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers

  // `status` with Content-Type: application/json and `json` as the body.
  static Reply Json(unsigned status, std::string json);
  // `status` with Content-Type: text/plain; charset=utf-8.
  static Reply Text(unsigned status, std::string text);
  static Reply Raw(unsigned status, std::string contentType, std::string body);
  // 200, application/json, chunked: each piece one chunk, sent `gap` apart.
  static Reply Stream(std::vector<std::string> pieces, std::chrono::milliseconds gap = std::chrono::milliseconds(1));
  // As Stream, but the connection is closed instead of the body's end.
  static Reply CutStream(std::vector<std::string> pieces, End how = End::kCut,
                         std::chrono::milliseconds gap = std::chrono::milliseconds(1));
  // 200, application/json, chunked, held open: the test sends pieces with
  // handle->Push() and ends with End() or Cut(). A handle serves one answer.
  static Reply Held(std::shared_ptr<StreamHandle> handle);
  static Reply CloseSilently();
  // Raw bytes for answers no well-behaved server would give.
  static Reply Wire(std::string bytes);
  // A daemon that took the request and never answers it.
  static Reply Hang();

  Reply& WithHeader(std::string name, std::string value);
};

// The test's end of a held stream (Reply::Held). Safe from any thread; the
// actions are sent in order once the client's request has arrived (pushes
// made before that are queued).
class StreamHandle {
 public:
  static std::shared_ptr<StreamHandle> Make() { return std::make_shared<StreamHandle>(); }

  void Push(std::string piece);  // one chunk; an empty piece is ignored
  void End();                    // the last-chunk marker, then the connection is closed
  void Cut();                    // the connection is closed without the marker

  // Waits until the answer's header has been sent to the client. The waits
  // end as soon as what they wait for happens; their limits are for a
  // loaded two-core machine running the program under Wine.
  bool WaitOpened(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until the client has closed its side of the connection.
  bool WaitClientGone(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  friend class FakeEngine;
  struct Action {
    enum class Kind { kPiece, kEnd, kCut } kind;
    std::string piece;
  };
  void add(Action action);

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Action> actions_;   // guarded by mu_
  std::function<void()> wake_;   // guarded by mu_; set while a connection serves this handle
  bool opened_ = false;          // guarded by mu_
  bool clientGone_ = false;      // guarded by mu_
};

class FakeEngine {
 public:
  // kUnix: the system's local way to a daemon, a unix socket (on Windows a
  // named pipe of the test's own).
  enum class Listen { kUnix, kTcp };
  using Handler = std::function<Reply(const EngineRequest&)>;

  explicit FakeEngine(Listen listen = Listen::kUnix);
  ~FakeEngine();  // stops serving, closes every connection, removes the socket
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // "unix:///tmp/fake-engine-XXXXXX/docker.sock" (Windows:
  // "npipe:////./pipe/portlark-fake-engine-<pid>-<n>") or
  // "tcp://127.0.0.1:<port>".
  std::string DockerHost() const { return dockerHost_; }

  // Every matching request gets `reply`.
  void On(std::string method, std::string path, Reply reply);
  // Matching requests get the replies in turn; the last one repeats.
  void On(std::string method, std::string path, std::vector<Reply> replies);
  // Matching requests get what `handler` returns.
  void On(std::string method, std::string path, Handler handler);
  void OnRegex(std::string method, std::string routeRegex, Handler handler);

  // The built-in GET /version answer: these two keys (an empty minimum
  // leaves MinAPIVersion out, as engines before API 1.25 do).
  void SetVersion(std::string apiVersion, std::string minApiVersion);
  // GET /version answers 404, as very old engines do.
  void SetVersionMissing();

  // Every request so far, in the order of arrival.
  std::vector<EngineRequest> Requests() const;
  // Those with `method` and `route` (exact).
  std::vector<EngineRequest> Requests(std::string_view method, std::string_view route) const;
  // Waits until at least `count` requests have arrived in all.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void ClearRequests();

 private:
  struct Rule;
  struct Impl;
  void addRule(std::string method, std::string path, bool regex, Handler handler);
  Reply answer(const EngineRequest& request);

  std::string dockerHost_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace portlark::testing
