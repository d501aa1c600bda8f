#include "update_service/update_service.h"

#include "forwarding/accept_policy.h"
#include "forwarding/budget.h"
#include "forwarding/listen.h"
#include "pool/endpoint_sink.h"
#include "update_service/http_date.h"
#include "update_service/keep_alive.h"
#include "update_service/message.h"
#include "update_service/metrics.h"
#include "update_service/stream_deadline.h"
#include "util/log.h"
#include "util/secret.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace portlark::balancer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kKeepAlive{180};
// How long, and for how many bytes, a connection closed before its request
// was read whole drains what the client still sends.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 64 * 1024;

enum class Answer { kOk, kBadRequest, kHeaderTooLarge, kUnauthorized, kMethodNotAllowed, kEndpoints, kMetrics };
constexpr size_t kAnswers = static_cast<size_t>(Answer::kMetrics) + 1;

int statusOf(Answer answer) {
  switch (answer) {
    case Answer::kBadRequest: return 400;
    case Answer::kHeaderTooLarge: return 431;
    case Answer::kUnauthorized: return 401;
    case Answer::kMethodNotAllowed: return 405;
    case Answer::kOk:
    case Answer::kEndpoints:
    case Answer::kMetrics: return 200;
  }
  return 200;
}

// The share of the descriptors the pair budget leaves to this service.
// Never fewer than a handful, so a tight limit still lets updates in;
// without a known limit, a fixed number.
size_t defaultConnectionCap() {
  constexpr size_t kFewest = 16;
  constexpr size_t kWithoutLimit = 1024;
  auto limit = OpenFileLimit();
  return limit ? std::max(kFewest, UpdateServiceShare(*limit)) : kWithoutLimit;
}

}  // namespace

// The connections of one service: how many are open and which are idle,
// longest-idle first. Shared by the service and its sessions, which may
// outlive it.
struct UpdateService::Registry {
  // A connection as the registry sees it; the session behind it closes its
  // stream, on its own loop, when asked to make room.
  class Connection : public std::enable_shared_from_this<Connection> {
   public:
    explicit Connection(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}
    virtual ~Connection() { registry_->forget(*this); }

    // Marks the connection idle (waiting for a request) or busy; false once
    // it has been chosen to make room, when it must end.
    bool MarkIdle() { return registry_->markIdle(*this); }
    bool MarkBusy() { return registry_->markBusy(*this); }

    // Posts the close of the stream to the connection's loop.
    virtual void CloseSoon() = 0;

   private:
    friend struct Registry;
    std::shared_ptr<Registry> registry_;
    // Guarded by the registry's lock_.
    bool admitted_ = false;
    bool idle_ = false;
    bool evicted_ = false;
    std::list<Connection*>::iterator idleAt_;
  };

  explicit Registry(size_t cap) : cap_(cap) {}

  // Makes room for `newcomer`, a connection not yet counted: true when it
  // may be served, having closed the longest-idle one if the cap is
  // reached; false (and logged, sparingly) when every connection is busy.
  // An admitted connection is idle until its loop reads a request, and is
  // counted so in the same step: until then nobody can take it for busy,
  // neither the next newcomer nor whoever looks at the counts.
  bool Admit(Connection& newcomer) {
    std::shared_ptr<Connection> evicted;
    {
      std::unique_lock lock(lock_);
      if (open_ < cap_) {
        ++open_;
      } else if (idle_.empty()) {
        std::string report = refusalReport();
        lock.unlock();
        if (!report.empty()) util::Log(report);
        return false;
      } else {
        Connection* c = idle_.front();
        idle_.pop_front();
        c->idle_ = false;
        c->evicted_ = true;  // it no longer counts; the newcomer does
        // Null while it is being destroyed: it is leaving by itself.
        evicted = c->weak_from_this().lock();
      }
      newcomer.admitted_ = true;
      newcomer.idleAt_ = idle_.insert(idle_.end(), &newcomer);
      newcomer.idle_ = true;
    }
    if (evicted) evicted->CloseSoon();
    return true;
  }

  UpdateService::Counts Counts() const {
    std::lock_guard lock(lock_);
    return {open_, idle_.size()};
  }

 private:
  bool markIdle(Connection& c) {
    std::lock_guard lock(lock_);
    if (c.evicted_) return false;
    if (!c.idle_) {
      c.idleAt_ = idle_.insert(idle_.end(), &c);
      c.idle_ = true;
    }
    return true;
  }

  bool markBusy(Connection& c) {
    std::lock_guard lock(lock_);
    if (c.evicted_) return false;
    if (c.idle_) {
      idle_.erase(c.idleAt_);
      c.idle_ = false;
    }
    return true;
  }

  // The line for a refusal, or none: the first is told at once, the rest
  // at most once a minute and counted, so a flood of connections does not
  // flood the log too. Under lock_.
  std::string refusalReport() {
    constexpr auto kQuiet = std::chrono::minutes(1);
    ++refusedUnreported_;
    auto now = std::chrono::steady_clock::now();
    if (lastReport_ && now - *lastReport_ < kQuiet) return {};
    lastReport_ = now;
    return "update service: all " + std::to_string(cap_) + " connections busy; closed " +
           std::to_string(std::exchange(refusedUnreported_, 0)) + " new connection(s)";
  }

  void forget(Connection& c) {
    std::lock_guard lock(lock_);
    if (c.idle_) idle_.erase(c.idleAt_);
    if (c.admitted_ && !c.evicted_) --open_;
  }

  const size_t cap_;
  mutable std::mutex lock_;
  size_t open_ = 0;               // guarded by lock_; evicted connections not counted
  std::list<Connection*> idle_;   // guarded by lock_; longest-idle first
  // Guarded by lock_.
  std::optional<std::chrono::steady_clock::time_point> lastReport_;
  size_t refusedUnreported_ = 0;
};

// Whether a request may be served: with a token, only one that carries it.
// Refusals are logged the first at once, then at most once a second with
// their count, so a stranger's flood does not flood the log.
struct UpdateService::Gate {
  explicit Gate(const std::optional<std::string>& text) {
    if (text) token.emplace(*text);
  }

  // `authorization` is the request's Authorization value, empty when it had
  // none. The scheme matches without regard to case, as HTTP has it.
  bool Admits(std::string_view authorization) const {
    if (!token) return true;
    constexpr std::string_view kScheme = "bearer";
    if (authorization.size() <= kScheme.size() ||
        !beast::iequals(authorization.substr(0, kScheme.size()), kScheme) ||
        authorization[kScheme.size()] != ' ') {
      return false;
    }
    auto credentials = authorization.substr(kScheme.size());
    credentials.remove_prefix(std::min(credentials.find_first_not_of(' '), credentials.size()));
    return token->Matches(credentials);
  }

  void Refused() const {
    constexpr auto kQuiet = std::chrono::seconds(1);
    std::string line;
    {
      std::lock_guard lock(lock_);
      ++unreported_;
      auto now = std::chrono::steady_clock::now();
      if (lastReport_ && now - *lastReport_ < kQuiet) return;
      lastReport_ = now;
      line = "update service: refused " + std::to_string(std::exchange(unreported_, 0)) +
             " request(s) without the update token";
    }
    util::Log(line);
  }

  std::optional<util::Secret> token;  // fixed at construction

 private:
  mutable std::mutex lock_;
  // Guarded by lock_.
  mutable std::optional<std::chrono::steady_clock::time_point> lastReport_;
  mutable size_t unreported_ = 0;
};

// The requests answered, by answer; shared by the sessions, read by the
// metrics page.
struct UpdateService::Answered {
  std::atomic<uint64_t> counts[kAnswers] = {};

  void Count(Answer answer) { counts[static_cast<size_t>(answer)].fetch_add(1, std::memory_order_relaxed); }

  // By status code, ascending; every code the service gives, counted or not.
  std::vector<std::pair<int, uint64_t>> ByCode() const {
    std::vector<std::pair<int, uint64_t>> codes;
    for (size_t i = 0; i < kAnswers; ++i) {
      int code = statusOf(static_cast<Answer>(i));
      uint64_t n = counts[i].load(std::memory_order_relaxed);
      auto at = std::find_if(codes.begin(), codes.end(), [&](const auto& c) { return c.first == code; });
      if (at == codes.end()) {
        codes.emplace_back(code, n);
      } else {
        at->second += n;
      }
    }
    std::sort(codes.begin(), codes.end());
    return codes;
  }
};

util::Result<std::string> ReadUpdateToken(std::string_view text) {
  const std::string name(kUpdateTokenVariable);
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return util::Error(name + " is empty; set it to the token, or unset it");
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return util::Error(name + " holds a control character, which cannot be sent in a header");
    }
  }
  return std::string(text);
}

namespace {

using Registry = UpdateService::Registry;
using Gate = UpdateService::Gate;
using Answered = UpdateService::Answered;

// The metrics page's figures, gathered from the port server's loops; the
// caller resumes on its own executor.
asio::awaitable<MetricsSnapshot> gatherMetrics(const UpdateService::Served& served) {
  auto executor = co_await asio::this_coro::executor;
  auto [snapshot] = co_await asio::async_initiate<decltype(kNoThrow), void(MetricsSnapshot)>(
      [&served, executor](auto handler) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        GatherMetrics(served.endpoints, served.server, executor, kMaxEndpointSeries,
                      [held](MetricsSnapshot m) { (*held)(std::move(m)); });
      },
      kNoThrow);
  co_return std::move(snapshot);
}

// Reads one request: records its method and version and whether it waits
// for "100 Continue", and streams the body into a MessageReader instead of
// holding it.
class RequestReader final : public http::basic_parser<true> {
 public:
  RequestReader(MessageReader& body, std::string& method) : body_(body), method_(method) {
    header_limit(static_cast<std::uint32_t>(UpdateService::kMaxBuffered));
    body_limit(boost::none);
    body_.Reset();
    method_.clear();
  }

  int Version() const { return version_; }
  // The target's path, without its query.
  std::string_view Path() const { return std::string_view(target_).substr(0, target_.find('?')); }
  // The last Authorization value; empty without one.
  std::string_view Authorization() const { return authorization_; }
  bool ExpectsContinue() const { return expectContinue_; }
  // The body's bytes read so far, chunk framing left out.
  std::uint64_t BodyBytes() const { return bodyBytes_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, beast::string_view, beast::string_view value, error_code&) override {
    if (name == http::field::expect) expectContinue_ = beast::iequals(value, "100-continue");
    if (name == http::field::authorization) authorization_.assign(value.data(), value.size());
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override {
    body_.Write(std::string_view(body.data(), body.size()));
    bodyBytes_ += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    body_.Write(std::string_view(body.data(), body.size()));
    bodyBytes_ += body.size();
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  MessageReader& body_;
  std::string& method_;
  std::string target_;         // within the head's limit
  std::string authorization_;  // within the head's limit
  int version_ = 11;
  bool expectContinue_ = false;
  std::uint64_t bodyBytes_ = 0;
};

// The HTTP date of now, "Mon, 02 Jan 2006 15:04:05 GMT", formatted at most
// once a second per thread.
enum class Persistence { kClose, kKeepAlive, kKeepAliveHttp10 };

std::string_view httpDate() {
  thread_local std::chrono::system_clock::time_point shown;
  thread_local std::string text;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now != shown || text.empty()) {
    text = HttpDate(now);
    shown = now;
  }
  return text;
}


// Writes the answer's head into `out`, reusing its storage, and its body
// too unless the answer is kEndpoints, whose body is `list` and is sent
// from there (it can be large). HEAD gets the head alone.
void composeAnswer(std::string& out, Answer answer, bool headRequest, Persistence persistence,
                   std::string_view list = {}) {
  std::string_view status = "200 OK", body, type = "text/plain; charset=utf-8", extra;
  if (answer == Answer::kBadRequest) {
    status = "400 Bad Request";
    body = "Bad Request\n";
  } else if (answer == Answer::kHeaderTooLarge) {
    status = "431 Request Header Fields Too Large";
    body = "Request Header Fields Too Large\n";
  } else if (answer == Answer::kUnauthorized) {
    status = "401 Unauthorized";
    body = "Unauthorized\n";
    extra = "WWW-Authenticate: Bearer\r\n";
  } else if (answer == Answer::kMethodNotAllowed) {
    status = "405 Method Not Allowed";
    body = "Method Not Allowed\n";
    extra = "Allow: GET, HEAD\r\n";
  } else if (answer == Answer::kEndpoints) {
    body = list;
    type = "application/json";
  } else if (answer == Answer::kMetrics) {
    body = list;
    type = "text/plain; version=0.0.4; charset=utf-8";
  }
  out.clear();
  out.append("HTTP/1.1 ").append(status).append("\r\n");
  if (!body.empty()) out.append("Content-Type: ").append(type).append("\r\nX-Content-Type-Options: nosniff\r\n");
  out.append(extra);
  out.append("Date: ").append(httpDate()).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (persistence == Persistence::kClose) out.append("Connection: close\r\n");
  if (persistence == Persistence::kKeepAliveHttp10) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  if (!headRequest && answer != Answer::kEndpoints && answer != Answer::kMetrics) out.append(body);
}

// The list as GET /endpoints answers it, set-aside endpoints marked.
std::string endpointList(EndpointSink& endpoints) {
  auto& health = endpoints.Health();
  const bool troubled = health.Troubled();  // else none is set aside, and no lock is taken per endpoint
  return WriteEndpointList(endpoints.Snapshot(),
                           [&](const Endpoint& ep) { return troubled && health.SetAside(ep.Addr()); });
}

// A request that cannot be parsed, or that needs more than the buffer holds,
// is the client's fault and gets an answer; the peer going away (cleanly or
// mid-message), a deadline passing or a socket failure does not.
bool isMalformedRequest(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

void applyUpdate(EndpointSink& endpoints, const Message& m) {
  if (m.Remove) {
    endpoints.DeleteEndpoint(m.Endpoint.Id);
  } else {
    endpoints.AddEndpoint(m.Endpoint);
  }
}

void setKeepAlive(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  KeepAliveEvery(socket, kKeepAlive);
}

// One client connection: requests are read and answered in turn until the
// client closes or asks to close, sends something that is not HTTP, lets a
// deadline pass, or the connection is closed to make room for another.
template <class Protocol>
class Session final : public Registry::Connection {
 public:
  using Stream = beast::basic_stream<Protocol, asio::any_io_executor, beast::unlimited_rate_policy>;

  Session(typename Protocol::socket socket, const UpdateService::Served& served, const UpdateService::Limits& limits,
          std::shared_ptr<Registry> registry, std::shared_ptr<const Gate> gate, std::shared_ptr<Answered> answered)
      : Connection(std::move(registry)), stream_(std::move(socket)), buffer_(UpdateService::kMaxBuffered),
        served_(served), limits_(limits), gate_(std::move(gate)), answered_(std::move(answered)) {}

  typename Protocol::socket& Socket() { return stream_.socket(); }

  static void Start(std::shared_ptr<Session> self) {
    auto executor = self->stream_.get_executor();
    asio::co_spawn(executor, serve(std::move(self)), [](std::exception_ptr) {});
  }

  void CloseSoon() override {
    asio::post(stream_.get_executor(), [self = std::static_pointer_cast<Session>(shared_from_this())] {
      self->stream_.close();
    });
  }

 private:
  // The frame holds the session, so it lives as long as its loop runs it.
  static asio::awaitable<void> serve(std::shared_ptr<Session> self) {
    co_await self->serveRequests();
    error_code ignored;
    self->stream_.socket().shutdown(Protocol::socket::shutdown_send, ignored);
    if (self->unread_) co_await self->drain();
    self->stream_.close();
  }

  // After an answer that ends the connection before the request was read
  // whole: what the client still sends is read and dropped for a moment
  // before the close. Closed with unread data the connection is reset, and
  // on Windows the reset throws away the answer the client has not read yet.
  // Bounded in time and bytes, so a stranger cannot keep the place by
  // sending.
  asio::awaitable<void> drain() {
    auto [ec, n] = co_await withDeadline(kLinger, [&](auto token) {
      return asio::async_read(stream_, asio::dynamic_buffer(discard_), asio::transfer_at_least(kLingerBytes), token);
    });
    (void)ec;
    (void)n;
    discard_.clear();
    discard_.shrink_to_fit();
  }

  asio::awaitable<void> serveRequests() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    for (;;) {
      // Between requests the connection is idle: it may be closed to make
      // room, and waits for the next request's first byte no longer than
      // the keep-alive time.
      if (buffer_.size() == 0) {
        buffer_.shrink_to_fit();  // an idle connection holds no buffer
        if (!MarkIdle()) co_return;
        stream_.expires_after(limits_.keepAliveIdle);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(UpdateService::kMaxBuffered), kNoThrow);
        buffer_.commit(n);
        if (!MarkBusy() || ec) co_return;
      }

      RequestReader request(body_, method_);
      stream_.expires_after(limits_.head);
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, request, kNoThrow);
      // A stranger is answered from the head: a body it may have sent, or
      // may send slowly, is never read, and the connection ends with the
      // answer when there is one.
      if (!ec && !gate_->Admits(request.Authorization())) {
        gate_->Refused();
        const bool keepAlive = request.is_done() && request.keep_alive();
        unread_ = !request.is_done();
        answer(Answer::kUnauthorized, method_ == "HEAD", persistenceOf(request, keepAlive));
        if (co_await write(asio::buffer(answer_)) || !keepAlive) co_return;
        continue;
      }
      if (!ec && !request.is_done() && request.ExpectsContinue() && request.Version() >= 11) {
        if (co_await write(asio::buffer(kContinue.data(), kContinue.size()))) co_return;
      }
      // Each read of the body has a deadline of its own, so a body that
      // stops flowing is cut; so is one that falls behind the least rate.
      const auto bodyStart = std::chrono::steady_clock::now();
      while (!ec && !request.is_done()) {
        stream_.expires_at(bodyDeadline(bodyStart, request.BodyBytes()));
        std::tie(ec, n) = co_await http::async_read_some(stream_, buffer_, request, kNoThrow);
      }
      if (ec) {
        if (isMalformedRequest(ec)) {
          unread_ = true;
          answer(ec == http::error::header_limit ? Answer::kHeaderTooLarge : Answer::kBadRequest,
                        false, Persistence::kClose);
          co_await write(asio::buffer(answer_));
        }
        co_return;
      }

      const bool keepAlive = request.keep_alive();
      const bool head = method_ == "HEAD";
      const bool endpoints = request.Path() == "/endpoints";
      if (endpoints || request.Path() == "/metrics") {
        // The body, if any, was read to keep the connection in step.
        if ((head || method_ == "GET") && endpoints) {
          list_ = endpointList(served_.endpoints);
          answer(Answer::kEndpoints, head, persistenceOf(request, keepAlive), list_);
        } else if (head || method_ == "GET") {
          MetricsSnapshot m = co_await gatherMetrics(served_);
          // This request is counted with the others it shows.
          answered_->Count(Answer::kMetrics);
          m.updates = answered_->ByCode();
          list_ = RenderMetrics(m);
          composeAnswer(answer_, Answer::kMetrics, head, persistenceOf(request, keepAlive), list_);
        } else {
          answer(Answer::kMethodNotAllowed, head, persistenceOf(request, keepAlive));
        }
        std::array<asio::const_buffer, 2> parts{asio::buffer(answer_), asio::buffer(head ? std::string_view() : list_)};
        auto failed = co_await write(parts);
        // A large list is not held while the connection waits.
        list_.clear();
        list_.shrink_to_fit();
        if (failed || !keepAlive) co_return;
        continue;
      }

      // The body is read whatever the method; only an exact "POST" applies it.
      auto message = body_.Finish();
      // A removal names only an Id; what is added must be dialable.
      bool accepted = method_ == "POST" && message.ok() && (message->Remove || CheckEndpoint(message->Endpoint).ok());
      if (accepted) applyUpdate(served_.endpoints, *message);

      answer(accepted ? Answer::kOk : Answer::kBadRequest, head, persistenceOf(request, keepAlive));
      if (co_await write(asio::buffer(answer_)) || !keepAlive) co_return;
    }
  }

  // Counts the answer and writes it to answer_.
  void answer(Answer kind, bool headRequest, Persistence persistence, std::string_view body = {}) {
    answered_->Count(kind);
    composeAnswer(answer_, kind, headRequest, persistence, body);
  }

  static Persistence persistenceOf(const RequestReader& request, bool keepAlive) {
    return !keepAlive                 ? Persistence::kClose
           : request.Version() < 11 ? Persistence::kKeepAliveHttp10
                                    : Persistence::kKeepAlive;
  }

  // When the next read of a body that began at `start` and has brought
  // `got` bytes must end: after the idle bound, or earlier when by then the
  // body would have fallen below the least rate.
  std::chrono::steady_clock::time_point bodyDeadline(std::chrono::steady_clock::time_point start,
                                                     std::uint64_t got) const {
    auto idle = std::chrono::steady_clock::now() + limits_.bodyIdle;
    if (limits_.bodyMinRate == 0) return idle;
    // The bytes in hand pay for this long at the least rate; capped far
    // beyond any idle bound, so that the sum below cannot overflow.
    const std::uint64_t rate = limits_.bodyMinRate;
    const std::uint64_t paidMs = got / rate * 1000 + got % rate * 1000 / rate;
    constexpr std::uint64_t kFarMs = std::uint64_t{1} << 40;
    auto paid = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(paidMs, kFarMs)));
    return std::min(idle, start + std::max(limits_.bodyRateGrace, paid));
  }

  // Writes all of `data` within the write deadline; the write's failure.
  // The buffers must outlive the write.
  template <class Buffers>
  asio::awaitable<error_code> write(Buffers data) {
    auto [ec, n] = co_await withDeadline(limits_.write, [&](auto token) { return asio::async_write(stream_, data, token); });
    co_return ec;
  }

  // Runs the operation that `start` begins on the stream (given the
  // completion token) within `limit`; its error and byte count.
  template <class Start>
  asio::awaitable<std::tuple<error_code, size_t>> withDeadline(std::chrono::milliseconds limit, Start start) {
    if (!CancelAtDeadline()) {
      stream_.expires_after(limit);
      co_return co_await start(kNoThrow);
    }
    // A timer of our own, which cancels the operation as it closes the socket.
    stream_.expires_never();
    asio::steady_timer deadline(stream_.get_executor());
    deadline.expires_after(limit);
    deadline.async_wait([self = std::static_pointer_cast<Session>(shared_from_this())](const error_code& ec) {
      if (ec) return;  // the operation ended first
      error_code ignored;
      self->stream_.socket().cancel(ignored);
      self->stream_.close();
    });
    auto result = co_await start(kNoThrow);
    deadline.cancel();
    co_return result;
  }

  Stream stream_;
  beast::flat_buffer buffer_;  // at most kMaxBuffered
  MessageReader body_;
  std::string method_;
  std::string answer_;
  std::string list_;  // the body of a GET /endpoints while it is written
  std::string discard_;  // what a lingering close reads and drops
  bool unread_ = false;  // answered and ending before the request was read whole
  const UpdateService::Served served_;  // what it refers to outlives every session
  const UpdateService::Limits limits_;
  const std::shared_ptr<const Gate> gate_;
  const std::shared_ptr<Answered> answered_;
};

template <class Protocol>
void serve(typename Protocol::socket socket, const UpdateService::Served& served, const UpdateService::Limits& limits,
           const std::shared_ptr<Registry>& registry, const std::shared_ptr<const Gate>& gate,
           const std::shared_ptr<Answered>& answered) {
  auto session = std::make_shared<Session<Protocol>>(std::move(socket), served, limits, registry, gate, answered);
  // Idle from here, before its loop first runs it: a burst of connections
  // that send nothing must not look busy and shut the next one out.
  if (!registry->Admit(*session)) {
    error_code ignored;
    session->Socket().close(ignored);
    return;
  }
  if constexpr (std::is_same_v<Protocol, tcp>) setKeepAlive(session->Socket());
  Session<Protocol>::Start(std::move(session));
}

// The listening socket and what Run's loop keeps beside it.
struct Listener {
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  bool stopped = false;  // touched only on the listener's loop
};

}  // namespace

UpdateService::UpdateService(Served served, Limits limits, std::optional<std::string> token)
    : served_(served), limits_(limits), gate_(std::make_shared<const Gate>(token)),
      answered_(std::make_shared<Answered>()) {
  if (limits_.connections == 0) limits_.connections = defaultConnectionCap();
  registry_ = std::make_shared<Registry>(limits_.connections);
}

UpdateService::UpdateService(Served served) : UpdateService(served, Limits{}) {}

UpdateService::~UpdateService() = default;

UpdateService::Counts UpdateService::ConnectionsForTesting() const { return registry_->Counts(); }

void UpdateService::Serve(tcp::socket socket) { serve<tcp>(std::move(socket), served_, limits_, registry_, gate_, answered_); }

#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
void UpdateService::Serve(asio::local::stream_protocol::socket socket) {
  serve<asio::local::stream_protocol>(std::move(socket), served_, limits_, registry_, gate_, answered_);
}
#endif

namespace {

asio::awaitable<util::Status> acceptLoop(Listener& listener, UpdateService& service, util::IoPool& pool) {
  std::ostringstream where;
  error_code ignored;
  where << "accept tcp " << listener.acceptor.local_endpoint(ignored) << ": ";
  AcceptPolicy policy;
  for (;;) {
    tcp::socket socket(pool.Next());
    auto [ec] = co_await listener.acceptor.async_accept(socket, kNoThrow);
    if (listener.stopped) co_return util::Status{};
    if (ec) {
      const AcceptStep step = AcceptPolicy::StepAfter(ec);
      if (step == AcceptStep::kRetry) continue;  // the client's business, not ours
      if (step == AcceptStep::kStop) {
        std::string text = where.str() + ec.message();
        util::Log(text);
        co_return util::Error(text, ec);
      }
      const auto wait = policy.BackOff();
      util::Log(where.str() + ec.message() + "; retrying in " + std::to_string(wait.count()) + "ms");
      listener.backoff.expires_after(wait);
      co_await listener.backoff.async_wait(kNoThrow);
      if (listener.stopped) co_return util::Status{};
      continue;
    }
    policy.Accepted();
    service.Serve(std::move(socket));
  }
}

}  // namespace

util::Status UpdateService::Run(util::Int port, std::stop_token stop) {
  // The listener has a loop of its own, run by the calling thread; the
  // connections are spread over the pool.
  asio::io_context ioc(1);
  Listener listener{tcp::acceptor(ioc), asio::steady_timer(ioc)};
  if (auto listening = ListenForClients(listener.acceptor, port); !listening.ok()) {
    util::Log(listening.error().Message());
    return listening.error();
  }
  error_code ec;
  listeningPort_.store(listener.acceptor.local_endpoint(ec).port());
  util::Status result;
  asio::co_spawn(ioc, acceptLoop(listener, *this, served_.pool), [&](std::exception_ptr e, util::Status status) {
    result = e ? util::Status(util::Error("update service: internal failure")) : std::move(status);
  });
  {
    // Declared after `listener`, so no close is posted once it is gone; one
    // posted but not run by then is dropped with `ioc`.
    std::stop_callback onStop(stop, [&] {
      asio::post(ioc, [&] {
        listener.stopped = true;
        error_code ignored;
        listener.acceptor.close(ignored);
        listener.backoff.cancel();
      });
    });
    ioc.run();
  }
  listeningPort_.store(0);
  return result;
}

}  // namespace portlark::balancer
