// The endpoint update service: an HTTP/1.1 server whose one handler reads an
// update message from every request and applies it to the balancer's list.
#include "balancer/balancer.h"
#include "balancer/listen.h"
#include "balancer/message.h"
#include "util/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

namespace portlark::balancer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr int kKeepAliveSeconds = 180;

// Reads one request: records its method and version and whether it waits
// for "100 Continue", and streams the body into a MessageReader instead of
// holding it.
class RequestReader final : public http::basic_parser<true> {
 public:
  RequestReader(MessageReader& body, std::string& method) : body_(body), method_(method) {
    body_limit(boost::none);
    body_.Reset();
    method_.clear();
  }

  int Version() const { return version_; }
  bool ExpectsContinue() const { return expectContinue_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view, int version, error_code&) override {
    method_.assign(method.data(), method.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, beast::string_view, beast::string_view value, error_code&) override {
    if (name == http::field::expect) expectContinue_ = beast::iequals(value, "100-continue");
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override {
    body_.Write(std::string_view(body.data(), body.size()));
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    body_.Write(std::string_view(body.data(), body.size()));
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  MessageReader& body_;
  std::string& method_;
  int version_ = 11;
  bool expectContinue_ = false;
};

// The HTTP date of now, "Mon, 02 Jan 2006 15:04:05 GMT", formatted at most
// once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t shown = -1;
  thread_local char text[64];
  thread_local size_t size = 0;
  std::time_t now = std::time(nullptr);
  if (now != shown) {
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                          kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    size = n > 0 ? static_cast<size_t>(n) : 0;
    shown = now;
  }
  return {text, size};
}

enum class Answer { kOk, kBadRequest, kHeaderTooLarge };
enum class Persistence { kClose, kKeepAlive, kKeepAliveHttp10 };

// Writes the whole answer into `out`, reusing its storage.
void composeAnswer(std::string& out, Answer answer, bool headRequest, Persistence persistence) {
  std::string_view status = "200 OK", body;
  if (answer == Answer::kBadRequest) {
    status = "400 Bad Request";
    body = "Bad Request\n";
  } else if (answer == Answer::kHeaderTooLarge) {
    status = "431 Request Header Fields Too Large";
    body = "Request Header Fields Too Large\n";
  }
  out.clear();
  out.append("HTTP/1.1 ").append(status).append("\r\n");
  if (!body.empty()) out.append("Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n");
  out.append("Date: ").append(httpDate()).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (persistence == Persistence::kClose) out.append("Connection: close\r\n");
  if (persistence == Persistence::kKeepAliveHttp10) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  if (!headRequest) out.append(body);
}

// A request that cannot be parsed is the client's fault and gets an answer;
// the peer going away (cleanly or mid-message) or a socket failure does not.
bool isMalformedRequest(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

void applyUpdate(Balancer& balancer, const Message& m) {
  if (m.Remove) {
    balancer.DeleteEndpoint(m.Endpoint.Id);
  } else {
    balancer.AddEndpoint(m.Endpoint);
  }
}

// One client connection: requests are read and answered in turn until the
// client closes, asks to close, or sends something that is not HTTP.
asio::awaitable<void> serveConnection(tcp::socket socket, Balancer& balancer) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  beast::flat_buffer buffer;
  MessageReader body;
  std::string method;
  std::string answer;
  for (;;) {
    RequestReader request(body, method);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, request, kNoThrow);
    if (!ec && !request.is_done() && request.ExpectsContinue() && request.Version() >= 11) {
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kContinue.data(), kContinue.size()), kNoThrow);
      if (wec) break;
    }
    if (!ec && !request.is_done()) std::tie(ec, n) = co_await http::async_read(socket, buffer, request, kNoThrow);
    if (ec) {
      if (isMalformedRequest(ec)) {
        composeAnswer(answer, ec == http::error::header_limit ? Answer::kHeaderTooLarge : Answer::kBadRequest, false,
                      Persistence::kClose);
        co_await asio::async_write(socket, asio::buffer(answer), kNoThrow);
      }
      break;
    }

    // The body is read whatever the method; only an exact "POST" applies it.
    auto message = body.Finish();
    bool accepted = method == "POST" && message.ok();
    if (accepted) applyUpdate(balancer, *message);

    bool keepAlive = request.keep_alive();
    Persistence persistence = !keepAlive                 ? Persistence::kClose
                              : request.Version() < 11 ? Persistence::kKeepAliveHttp10
                                                       : Persistence::kKeepAlive;
    composeAnswer(answer, accepted ? Answer::kOk : Answer::kBadRequest, method == "HEAD", persistence);
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(answer), kNoThrow);
    if (wec || !keepAlive) break;
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

void setKeepAlive(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE)
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(kKeepAliveSeconds), ignored);
#endif
#if defined(TCP_KEEPINTVL)
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(kKeepAliveSeconds), ignored);
#endif
}

// Listens on all local addresses: dual-stack [::] where the system has
// IPv6, else 0.0.0.0.
util::Result<tcp::acceptor> listenAll(asio::io_context& ioc, int64_t port) {
  const std::string what = "listen tcp :" + std::to_string(port) + ": ";
  if (port < 0 || port > 65535) return util::Error("listen tcp: address " + std::to_string(port) + ": invalid port");
  tcp::acceptor acceptor(ioc);
  error_code ec;
  bool v6 = true;
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    ec.clear();
    v6 = false;
    acceptor.open(tcp::v4(), ec);
  }
  if (ec) return util::Error(what + ec.message(), ec);
#if !defined(_WIN32)
  // Lets a restarted service take its port back from connections still in
  // TIME_WAIT. (On Windows the option would let two listeners share it.)
  error_code ignored;
  acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
#endif
  auto port16 = static_cast<unsigned short>(port);
  acceptor.bind(v6 ? tcp::endpoint(tcp::v6(), port16) : tcp::endpoint(tcp::v4(), port16), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::Error(what + ec.message(), ec);
  return acceptor;
}

struct AcceptState {
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  bool stopped = false;  // touched only on the accepting loop's thread
};

asio::awaitable<util::Status> acceptLoop(AcceptState& state, Balancer& balancer) {
  std::ostringstream where;
  error_code ignored;
  where << "accept tcp " << state.acceptor.local_endpoint(ignored) << ": ";
  auto delay = kFirstAcceptBackoff;
  for (;;) {
    tcp::socket socket(balancer.Pool().Next());
    auto [ec] = co_await state.acceptor.async_accept(socket, kNoThrow);
    if (state.stopped) co_return util::Status{};
    if (ec && AcceptCannotGoOn(ec)) {
      std::string text = where.str() + ec.message();
      util::Log(text);
      co_return util::Error(text, ec);
    }
    if (ec) {
      util::Log(where.str() + ec.message() + "; retrying in " + std::to_string(delay.count()) + "ms");
      state.backoff.expires_after(delay);
      co_await state.backoff.async_wait(kNoThrow);
      if (state.stopped) co_return util::Status{};
      delay = std::min(delay * 2, kLongestAcceptBackoff);
      continue;
    }
    delay = kFirstAcceptBackoff;
    setKeepAlive(socket);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serveConnection(std::move(socket), balancer), [](std::exception_ptr) {});
  }
}

}  // namespace

util::Status Balancer::ListenForEndpoints(int64_t port, std::stop_token stop) {
  // The listener has a loop of its own, run by the calling thread; the
  // connections are spread over the pool.
  asio::io_context ioc(1);
  auto listener = listenAll(ioc, port);
  if (!listener.ok()) {
    util::Log(listener.error().Message());
    return listener.error();
  }
  AcceptState state{std::move(*listener), asio::steady_timer(ioc)};
  util::Status result;
  asio::co_spawn(ioc, acceptLoop(state, *this), [&](std::exception_ptr e, util::Status status) {
    result = e ? util::Status(util::Error("update service: internal failure")) : std::move(status);
  });
  // Declared after `state`, so no close is posted once it is gone; one posted
  // but not run by then is dropped with `ioc`.
  std::stop_callback onStop(stop, [&] {
    asio::post(ioc, [&] {
      state.stopped = true;
      error_code ignored;
      state.acceptor.close(ignored);
      state.backoff.cancel();
    });
  });
  ioc.run();
  return result;
}

}  // namespace portlark::balancer
