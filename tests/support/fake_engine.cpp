/*
 * Serves HTTP from inside the test process, over a local socket, a Windows named pipe or a
 * loopback TCP port, and answers from rules the test registers. One background thread runs the
 * io_context; a coroutine per connection reads a request, stores a record of it, picks a rule and
 * turns the resulting Reply into bytes. Test threads share the rules, records and version settings
 * with that thread under Impl's mutex. A held reply is steered from the test through a
 * StreamHandle, which has its own mutex and queue and wakes the loop through a Poster. Shutdown
 * depends on order: detach the Poster, stop the loop, join the thread, then drop the listeners.
 */
#include "support/fake_engine.h"

#include "support/portable.h"
#if defined(_WIN32)
#include "support/pipe_listener_windows.h"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

namespace portlark::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using boost::system::error_code;
// Awaiting with this token yields the error code as a value instead of throwing, so a client that
// disconnects is an ordinary branch in the coroutines below.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter since std::tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Decodes one query key or value. A malformed or truncated escape is copied literally: for "%4"
// the bound check 0 + 2 < 2 fails, so the percent sign and the 4 both stay. The digit checks also
// keep std::stoi from throwing.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // "%7B" gives stoi("7B", 16) = 123, which is "{". The extra step of 2, plus the loop's own
      // increment, moves past all three characters.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "/v1.23/..." → ("1.23", "/..."); other paths have no version.
std::pair<std::string, std::string> splitVersion(const std::string& path) {
  // The digit test keeps "/version" from being taken for a version prefix: its third character is
  // "e".
  if (path.size() < 3 || path.compare(0, 2, "/v") != 0 || !std::isdigit(static_cast<unsigned char>(path[2]))) {
    return {"", path};
  }
  // The search starts at 2 to skip the leading slash. In "/v1.43/info" it finds index 6, so the
  // version is the 4 characters from index 2, "1.43".
  size_t slash = path.find('/', 2);
  std::string version = path.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
  // Something like "/v1beta/x" passes the first test but is no version, so the path is returned
  // whole.
  if (!std::all_of(version.begin(), version.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; })) {
    return {"", path};
  }
  // A bare "/v1.43" still gets a route, "/", so a route split from a version is never empty.
  return {version, slash == std::string::npos ? "/" : path.substr(slash)};
}

EngineRequest toRecord(const http::request<http::string_body>& message) {
  EngineRequest r;
  r.method = std::string(message.method_string());
  r.target = std::string(message.target());
  size_t question = r.target.find('?');
  // Without a question mark, the position is npos and substr takes the whole target.
  r.path = r.target.substr(0, question);
  if (question != std::string::npos) r.rawQuery = r.target.substr(question + 1);
  std::tie(r.version, r.route) = splitVersion(r.path);
  std::string_view query = r.rawQuery;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The extra 1 swallows the "&", and std::min covers the last pair, which has none. "a=1&b=2"
    // first drops 4 characters, leaving "b=2", then drops min(3, 4) = 3.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // The pair is split before decoding, so an encoded "=" or "&" stays part of its key or value.
    // A key without "=" gets an empty value, and a repeated key keeps the last one; rawQuery still
    // holds them all.
    r.query[percentDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
  }
  for (const auto& field : message) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  r.body = message.body();
  return r;
}

std::string statusLine(unsigned status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::obsolete_reason(http::int_to_status(status))) +
         "\r\n";
}

// Builds the head by hand because the body follows piece by piece. Headers are appended as given,
// so repeated names stay repeated, unlike in a kBody reply.
std::string chunkedHeader(const Reply& reply) {
  std::string head = statusLine(reply.status);
  if (!reply.contentType.empty()) head += "Content-Type: " + reply.contentType + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "Transfer-Encoding: chunked\r\n\r\n";
  return head;
}

std::string hex(size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// Frames one chunk as hexadecimal size, data and line ends: "hello" becomes "5\r\nhello\r\n". An
// empty piece would produce "0\r\n\r\n", which ends the body, so callers must filter empty pieces
// out first.
std::string chunk(const std::string& piece) { return hex(piece.size()) + "\r\n" + piece + "\r\n"; }

// Posts to the engine's loop while it exists, so that a StreamHandle that
// outlives its engine can still be used safely.
struct Poster {
  // Held across both the null check and the post, so the engine's destructor cannot clear io
  // between them.
  std::mutex mu;
  asio::io_context* io = nullptr;  // guarded by mu; null once the engine is stopping
  // Drops fn silently once io is null. asio::post never runs fn inside the call, so fn does not
  // run under mu.
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (io) asio::post(*io, std::move(fn));
  }
};

template <class Socket>
void closeSocket(Socket& socket) {
  error_code ignored;
  // Chosen at compile time, so stream types without shutdown still compile. Errors are ignored
  // because the peer may already be gone.
  if constexpr (requires { socket.shutdown(Socket::shutdown_both, ignored); }) {
    socket.shutdown(Socket::shutdown_both, ignored);
  }
  socket.close(ignored);  // a pipe has no shutdown
}

}  // namespace

// Returns the first match in arrival order. An absent header and an empty one both give "";
// HasHeader tells them apart.
std::string EngineRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return "";
}

bool EngineRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
}

// A body that does not parse gives a JSON null, the same result as a body that is literally null.
boost::json::value EngineRequest::Json() const {
  error_code ec;
  boost::json::value value = boost::json::parse(body, ec);
  return ec ? boost::json::value() : value;
}

Reply Reply::Json(unsigned status, std::string json) { return Raw(status, "application/json", std::move(json)); }

Reply Reply::Text(unsigned status, std::string text) {
  return Raw(status, "text/plain; charset=utf-8", std::move(text));
}

Reply Reply::Raw(unsigned status, std::string contentType, std::string body) {
  Reply r;
  r.status = status;
  r.contentType = std::move(contentType);
  r.body = std::move(body);
  return r;
}

// The gap is waited before each piece, the first included, so the head goes out ahead of any data.
Reply Reply::Stream(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
  Reply r;
  r.kind = Kind::kChunked;
  r.contentType = "application/json";
  r.chunks = std::move(pieces);
  r.gap = gap;
  return r;
}

// The ending takes effect in sendChunks: kFinalChunk completes the body, kCutInsideChunk breaks
// off within the last chunk, and any other value closes between chunks.
Reply Reply::CutStream(std::vector<std::string> pieces, End how, std::chrono::milliseconds gap) {
  Reply r = Stream(std::move(pieces), gap);
  r.end = how;
  return r;
}

// The test keeps its own pointer to the handle and feeds it while serveHeld drains it. Use one
// handle per connection: clientGone_ is not set back here, so a later connection on the same
// handle would end right after its head.
Reply Reply::Held(std::shared_ptr<StreamHandle> handle) {
  Reply r;
  r.kind = Kind::kHeld;
  r.contentType = "application/json";
  r.handle = std::move(handle);
  return r;
}

Reply Reply::CloseSilently() {
  Reply r;
  r.kind = Kind::kCloseSilently;
  return r;
}

// The body field carries the complete raw response; no status line, header or length is added, so
// the caller must supply them.
Reply Reply::Wire(std::string bytes) {
  Reply r;
  r.kind = Kind::kWire;
  r.body = std::move(bytes);
  return r;
}

Reply Reply::Hang() {
  Reply r;
  r.kind = Kind::kHang;
  return r;
}

Reply& Reply::WithHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The action is queued even when no connection is open yet; serveHeld finds it on its first pass.
// wake_ is copied under the lock because the loop thread replaces it, and called after release so
// that mu_ and the Poster's mutex are not held together.
void StreamHandle::add(Action action) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    actions_.push_back(std::move(action));
    wake = wake_;
  }
  if (wake) wake();
}

void StreamHandle::Push(std::string piece) {
  // An empty piece is dropped because its chunk would read as the end of the body.
  if (!piece.empty()) add({Action::Kind::kPiece, std::move(piece)});
}
// End sends the terminating chunk, while Cut closes the connection without it. Actions queued
// behind either one are not sent.
void StreamHandle::End() { add({Action::Kind::kEnd, ""}); }
void StreamHandle::Cut() { add({Action::Kind::kCut, ""}); }

// Returns true once the response head has been written, and false on timeout. The flag stays set,
// so calling this late works too.
bool StreamHandle::WaitOpened(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return opened_; });
}

// Becomes true only when the client closes first; a stream finished by End or Cut does not count.
bool StreamHandle::WaitClientGone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return clientGone_; });
}

// Filled in by addRule before it is published and not changed afterwards, which lets answer use it
// without holding the engine's lock.
struct FakeEngine::Rule {
  std::string method;
  std::string path;        // without a trailing "*"
  bool prefix = false;     // the path ended in "*"
  bool wholePath = false;  // the path has its own version prefix
  std::optional<std::regex> regex;
  Handler handler;

  // A rule for "/info" matches whatever version the client puts in front, while "/v1.43/info" is
  // compared with the full path and so matches that version only. A regex has to match the entire
  // route, not a part of it.
  bool Matches(const EngineRequest& r) const {
    if (method != r.method) return false;
    if (regex) return std::regex_match(r.route, *regex);
    const std::string& subject = wholePath ? r.path : r.route;
    return prefix ? subject.compare(0, path.size(), path) == 0 : subject == path;
  }
};

struct FakeEngine::Impl {
  explicit Impl(FakeEngine* owner) : engine(owner), poster(std::make_shared<Poster>()) { poster->io = &io; }

  FakeEngine* engine;
  asio::io_context io;  // declared before everything that lives on it
  std::optional<asio::ip::tcp::acceptor> tcp;
#if defined(_WIN32)
  std::optional<PipeListener> pipe;
#else
  std::optional<asio::local::stream_protocol::acceptor> unix;
  std::string dir;  // temporary folder of the unix socket
#endif
  // Shared because the wake_ callbacks in StreamHandles keep a copy that may outlive Impl.
  std::shared_ptr<Poster> poster;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<EngineRequest> requests;          // guarded by mu
  std::vector<std::shared_ptr<Rule>> rules;     // guarded by mu
  std::string apiVersion = "1.43";              // guarded by mu
  std::string minApiVersion = "1.12";           // guarded by mu
  bool versionMissing = false;                  // guarded by mu

  template <class Acceptor>
  awaitable<void> accept(Acceptor& acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Other errors, such as a client that vanished before it was accepted, must not end the
      // listener.
      if (ec) continue;
      using Socket = std::decay_t<decltype(socket)>;
      // A coroutine per connection lets a hanging or held reply wait without blocking other
      // clients.
      asio::co_spawn(io, serve(std::make_shared<Socket>(std::move(socket))), asio::detached);
    }
  }

  template <class Socket>
  awaitable<void> serve(std::shared_ptr<Socket> socket) {
    // Lives across requests because a read may already have taken in the start of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each round needs a new one. The limit is lifted
      // because Beast's default would reject large uploads.
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read(*socket, buffer, parser, kUseTuple);
      if (ec) break;
      EngineRequest record = toRecord(parser.get());
      {
        std::lock_guard lock(mu);
        // Recorded before the reply is produced, so a client that has its answer can rely on the
        // request being in Requests.
        requests.push_back(record);
      }
      arrived.notify_all();
      // Runs the test's handler on the loop thread; a handler that blocks stalls all connections
      // of this engine.
      Reply reply = engine->answer(record);
      bool keepOpen = co_await respond(socket, reply, parser.get().keep_alive());
      if (!keepOpen) break;
    }
    closeSocket(*socket);
  }

  // Sends `reply`; true when the connection may serve another request.
  template <class Socket>
  awaitable<bool> respond(std::shared_ptr<Socket> socket, const Reply& reply, bool keepAlive) {
    switch (reply.kind) {
      case Reply::Kind::kBody: {
        http::response<http::string_body> message;
        message.version(11);
        message.result(reply.status);
        if (!reply.contentType.empty()) message.set(http::field::content_type, reply.contentType);
        // set replaces a field of the same name, so a Content-Type given through WithHeader
        // overrides contentType.
        for (const auto& [name, value] : reply.headers) message.set(name, value);
        message.body() = reply.body;
        message.keep_alive(keepAlive);
        // Derives Content-Length from the body, so it has to come after the body is assigned.
        message.prepare_payload();
        auto [ec, n] = co_await http::async_write(*socket, message, kUseTuple);
        co_return !ec && keepAlive;
      }
      case Reply::Kind::kChunked:
        co_await sendChunks(*socket, reply);
        co_return false;
      case Reply::Kind::kHeld:
        co_await serveHeld(socket, reply);
        co_return false;
      case Reply::Kind::kCloseSilently:
        co_return false;
      case Reply::Kind::kWire:
        co_await asio::async_write(*socket, asio::buffer(reply.body), kUseTuple);
        co_return false;
      case Reply::Kind::kHang: {
        char sink[256];
        for (;;) {
          // Input is read and discarded only to notice the client closing, which arrives as an
          // error and ends the wait.
          auto [ec, n] = co_await socket->async_read_some(asio::buffer(sink), kUseTuple);
          if (ec) break;
        }
        co_return false;
      }
    }
    co_return false;
  }

  template <class Socket>
  awaitable<void> sendChunks(Socket& socket, const Reply& reply) {
    std::string head = chunkedHeader(reply);
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kUseTuple); ec) co_return;
    std::vector<std::string> pieces;
    // Empty pieces go before the loop decides which piece is last; otherwise a trailing empty one
    // would take the cut, and one in the middle would end the body early.
    std::copy_if(reply.chunks.begin(), reply.chunks.end(), std::back_inserter(pieces),
                 [](const std::string& p) { return !p.empty(); });
    asio::steady_timer timer(socket.get_executor());
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (reply.gap.count() > 0) {
        timer.expires_after(reply.gap);
        co_await timer.async_wait(kUseTuple);
      }
      bool last = i + 1 == pieces.size();
      // For a cut inside the chunk, the announced size is one too large: "abc" goes out as
      // "4\r\nabc", so the client is still waiting for a byte when the connection closes.
      std::string bytes = last && reply.end == Reply::End::kCutInsideChunk
                              ? hex(pieces[i].size() + 1) + "\r\n" + pieces[i]
                              : chunk(pieces[i]);
      if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kUseTuple); ec) co_return;
    }
    if (reply.end == Reply::End::kFinalChunk) {
      static const std::string kLast = "0\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(kLast), kUseTuple);
    }
  }

  // Notices the client closing its side while the test holds the stream.
  template <class Socket>
  static awaitable<void> watchClient(std::shared_ptr<Socket> socket, std::shared_ptr<StreamHandle> handle,
                                     std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<bool> closedByUs) {
    char sink[256];
    for (;;) {
      auto [ec, n] = co_await socket->async_read_some(asio::buffer(sink), kUseTuple);
      if (ec) break;
    }
    // serveHeld closing the socket also fails the pending read. The flag tells that apart from the
    // client leaving; a plain bool will do because both coroutines run on the one loop thread.
    if (*closedByUs) co_return;
    {
      std::lock_guard lock(handle->mu_);
      handle->clientGone_ = true;
    }
    handle->changed_.notify_all();
    // Ends serveHeld's wait. The flag is set beforehand, so its next pass sees that the client has
    // gone.
    timer->cancel();
  }

  template <class Socket>
  awaitable<void> serveHeld(std::shared_ptr<Socket> socket, const Reply& reply) {
    auto handle = reply.handle;
    std::string head = chunkedHeader(reply);
    // If the head cannot be sent, opened_ stays false and serve closes the socket.
    if (auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(head), kUseTuple); ec) co_return;

    auto timer = std::make_shared<asio::steady_timer>(socket->get_executor());
    auto closedByUs = std::make_shared<bool>(false);
    {
      std::lock_guard lock(handle->mu_);
      handle->opened_ = true;
      // The timer is cancelled through the loop because it must not be touched from the test's
      // thread. The weak pointer makes a late wake-up harmless after this coroutine has ended.
      handle->wake_ = [poster = poster, weak = std::weak_ptr<asio::steady_timer>(timer)] {
        poster->post([weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      };
    }
    handle->changed_.notify_all();
    asio::co_spawn(socket->get_executor(), watchClient(socket, handle, timer, closedByUs), asio::detached);

    bool done = false;
    while (!done) {
      std::deque<StreamHandle::Action> todo;
      bool gone;
      {
        std::lock_guard lock(handle->mu_);
        // Takes the whole queue at once, in order, so the lock is not held while writing and the
        // test can go on pushing.
        todo.swap(handle->actions_);
        gone = handle->clientGone_;
      }
      if (gone) break;
      if (todo.empty()) {
        // A wake-up posted while a chunk was being written finds no wait to
        // cancel, which is why the queue is looked at again before each wait.
        timer->expires_at(asio::steady_timer::time_point::max());
        // With no deadline, only a cancel ends this wait. A wake-up cannot slip in between the
        // empty check and the wait, since its post runs on this same thread and only after the
        // coroutine suspends.
        co_await timer->async_wait(kUseTuple);
        continue;
      }
      for (auto& action : todo) {
        if (action.kind == StreamHandle::Action::Kind::kCut) {
          done = true;
        } else {
          std::string bytes = action.kind == StreamHandle::Action::Kind::kEnd ? "0\r\n\r\n" : chunk(action.piece);
          auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(bytes), kUseTuple);
          done = ec || action.kind == StreamHandle::Action::Kind::kEnd;
        }
        if (done) break;
      }
    }
    {
      std::lock_guard lock(handle->mu_);
      // From here on, pushes only add to the queue; nothing is woken.
      handle->wake_ = nullptr;
    }
    *closedByUs = true;
    // Must follow setting closedByUs, or watchClient would report this close as the client's.
    // serve closes the socket again afterwards, which does no harm as errors are ignored.
    closeSocket(*socket);
  }
};

FakeEngine::FakeEngine(Listen listen) : impl_(std::make_unique<Impl>(this)) {
  if (listen == Listen::kUnix) {
#if defined(_WIN32)
    // Windows' local way to the daemon is a named pipe.
    std::string path = UniquePipePath("fake-engine");
    impl_->pipe.emplace(impl_->io, path);
    std::replace(path.begin(), path.end(), '\\', '/');
    dockerHost_ = "npipe://" + path;
    impl_->pipe->Start([impl = impl_.get()](asio::windows::stream_handle client) {
      using Pipe = asio::windows::stream_handle;
      asio::co_spawn(impl->io, impl->serve(std::make_shared<Pipe>(std::move(client))), asio::detached);
    });
#else
    impl_->dir = MakeTempDir("fake-engine");
    std::string path = impl_->dir + "/docker.sock";
    impl_->unix.emplace(impl_->io, asio::local::stream_protocol::endpoint(path));
    dockerHost_ = "unix://" + path;
    asio::co_spawn(impl_->io, impl_->accept(*impl_->unix), asio::detached);
#endif
  } else {
    // Port 0 lets the system choose a free port, which is then read back for the address, so
    // engines can run side by side.
    impl_->tcp.emplace(impl_->io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dockerHost_ = "tcp://127.0.0.1:" + std::to_string(impl_->tcp->local_endpoint().port());
    asio::co_spawn(impl_->io, impl_->accept(*impl_->tcp), asio::detached);
  }
  // Started last: the listener exists and its work is queued by now, so run has something to wait
  // for and does not return at once.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeEngine::~FakeEngine() {
  {
    // Comes first: once this lock is released, no StreamHandle can post to the loop any more.
    std::lock_guard lock(impl_->poster->mu);
    impl_->poster->io = nullptr;
  }
  impl_->io.stop();
  // The loop thread uses the listeners, so they may be reset only after it has ended. A handler
  // still running delays this.
  impl_->thread.join();
  impl_->tcp.reset();
#if defined(_WIN32)
  impl_->pipe.reset();
#else
  impl_->unix.reset();
  if (!impl_->dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(impl_->dir, ignored);
  }
#endif
}

void FakeEngine::addRule(std::string method, std::string path, bool regex, Handler handler) {
  auto rule = std::make_shared<Rule>();
  rule->method = std::move(method);
  rule->handler = std::move(handler);
  if (regex) {
    // An invalid pattern throws std::regex_error here, in the registering thread, before the rule
    // list is touched.
    rule->regex.emplace(path);
  } else {
    // The star is removed before the version check and the comparison. "*" alone leaves an empty
    // prefix, which matches any route for that method.
    if (!path.empty() && path.back() == '*') {
      rule->prefix = true;
      path.pop_back();
    }
    rule->wholePath = !splitVersion(path).first.empty();
    rule->path = std::move(path);
  }
  std::lock_guard lock(impl_->mu);
  impl_->rules.push_back(std::move(rule));
}

void FakeEngine::On(std::string method, std::string path, Reply reply) {
  addRule(std::move(method), std::move(path), false, [reply = std::move(reply)](const EngineRequest&) { return reply; });
}

void FakeEngine::On(std::string method, std::string path, std::vector<Reply> replies) {
  // Without this check, size() - 1 in the handler would wrap around and index an empty vector.
  if (replies.empty()) throw std::invalid_argument("FakeEngine::On needs at least one reply");
  // Shared, since an atomic cannot be copied but a std::function's target must be. With two
  // replies, the counter yields 0, 1, 2 and the index 0, 1, 1, so the last reply repeats.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  addRule(std::move(method), std::move(path), false, [replies = std::move(replies), next](const EngineRequest&) {
    return replies[std::min(next->fetch_add(1), replies.size() - 1)];
  });
}

void FakeEngine::On(std::string method, std::string path, Handler handler) {
  addRule(std::move(method), std::move(path), false, std::move(handler));
}

void FakeEngine::OnRegex(std::string method, std::string routeRegex, Handler handler) {
  addRule(std::move(method), std::move(routeRegex), true, std::move(handler));
}

// An empty minApiVersion leaves MinAPIVersion out of the answer. The call also undoes
// SetVersionMissing.
void FakeEngine::SetVersion(std::string apiVersion, std::string minApiVersion) {
  std::lock_guard lock(impl_->mu);
  impl_->apiVersion = std::move(apiVersion);
  impl_->minApiVersion = std::move(minApiVersion);
  impl_->versionMissing = false;
}

void FakeEngine::SetVersionMissing() {
  std::lock_guard lock(impl_->mu);
  impl_->versionMissing = true;
}

Reply FakeEngine::answer(const EngineRequest& request) {
  std::shared_ptr<Rule> rule;
  boost::json::object version;
  bool versionMissing;
  {
    std::lock_guard lock(impl_->mu);
    // Searches from the newest rule back, so a test can override an earlier rule by registering
    // another.
    auto it = std::find_if(impl_->rules.rbegin(), impl_->rules.rend(), [&](const auto& r) { return r->Matches(request); });
    if (it != impl_->rules.rend()) rule = *it;
    version["ApiVersion"] = impl_->apiVersion;
    if (!impl_->minApiVersion.empty()) version["MinAPIVersion"] = impl_->minApiVersion;
    versionMissing = impl_->versionMissing;
  }
  // Called after the lock is released, so a handler may itself call On, Requests or SetVersion
  // without deadlocking. A matching rule also takes precedence over the built-in /version answer.
  if (rule) return rule->handler(request);
  if (request.method == "GET" && request.route == "/version" && !versionMissing) {
    version["Version"] = "24.0.7";
    version["Os"] = "linux";
    version["Arch"] = "amd64";
    return Reply::Json(200, boost::json::serialize(version));
  }
  return Reply::Json(404, R"({"message":"page not found"})");
}

std::vector<EngineRequest> FakeEngine::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// The route has neither version prefix nor query: a request for "/v1.43/info?x=1" is found under
// "/info".
std::vector<EngineRequest> FakeEngine::Requests(std::string_view method, std::string_view route) const {
  std::vector<EngineRequest> out;
  std::lock_guard lock(impl_->mu);
  std::copy_if(impl_->requests.begin(), impl_->requests.end(), std::back_inserter(out),
               [&](const EngineRequest& r) { return r.method == method && r.route == route; });
  return out;
}

// Counts requests of any kind since the last ClearRequests, version queries included, and returns
// false on timeout.
bool FakeEngine::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

void FakeEngine::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace portlark::testing
