#include "container/update_client.h"

#include "util/log.h"
#include "util/name_lookup.h"
#include "util/result.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace portlark::container {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::chrono::milliseconds kRetryPause{200};
// A started update service answers at once; one that takes the connection
// and holds it is not starting, and is left to the updates.
constexpr std::chrono::milliseconds kProbeLimit{2000};

using Addresses = util::NameLookup::Addresses;

// Registers a way to end a POST in flight from another thread.
struct Tracker {
  std::function<uint64_t(std::function<void()>)> track;
  std::function<void(uint64_t)> forget;
};

// The addresses of `host`, looked up by the system by `deadline`, or until
// the tracker's cancel.
util::Result<Addresses> lookUp(const std::string& host, const std::string& service,
                               std::chrono::steady_clock::time_point deadline, const Tracker& tracker) {
  auto lookup = util::NameLookup::Start(host, service);
  const uint64_t key = tracker.track([lookup] { lookup->Cancel(); });
  auto result = lookup->Wait(deadline);
  tracker.forget(key);
  return result;
}

// One exchange with the update service: `method` on "/" with `body`, or on
// `target`.
struct Ask {
  http::verb method = http::verb::post;
  std::string target = "/";
  std::string body;
};

util::Result<http::response<http::string_body>> exchange(const std::string& host, util::Int port, const Ask& ask,
                                                          const std::string& authorization,
                                                          std::chrono::milliseconds timeLimit, const Tracker& tracker) {
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  const std::string service = std::to_string(port);
  // One limit for the whole exchange, the name lookup included.
  auto addresses = lookUp(host, service, deadline, tracker);
  if (!addresses) return addresses.error();

  asio::io_context ioc(1);
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buffer;

  http::request<http::string_body> req{ask.method, ask.target, 11};
  req.set(http::field::host, host + ":" + service);
  if (!ask.body.empty()) req.set(http::field::content_type, "application/json");
  if (!authorization.empty()) req.set(http::field::authorization, authorization);
  req.body() = ask.body;
  req.prepare_payload();
  http::response<http::string_body> res;
  beast::error_code failure;

  asio::steady_timer limit(ioc);
  limit.expires_at(deadline);
  bool finished = false;
  limit.async_wait([&](const beast::error_code& ec) {
    if (ec || finished) return;
    failure = asio::error::timed_out;
    stream.cancel();
  });

  auto steps = [&]() -> asio::awaitable<void> {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    auto done = [&](beast::error_code ec) {
      if (!failure) failure = ec;
      finished = true;
      limit.cancel();
    };
    auto [connectEc, peer] = co_await stream.async_connect(*addresses, token);
    if (connectEc || failure) co_return done(connectEc);
    auto [writeEc, written] = co_await http::async_write(stream, req, token);
    if (writeEc || failure) co_return done(writeEc);
    auto [readEc, read] = co_await http::async_read(stream, buffer, res, token);
    if (readEc || failure) co_return done(readEc);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    done({});
  };
  asio::co_spawn(ioc, steps, asio::detached);
  // Runs on this thread, between the exchange's steps, as the deadline does.
  const uint64_t key = tracker.track([&] {
    asio::post(ioc, [&] {
      if (finished) return;
      failure = asio::error::operation_aborted;
      stream.cancel();
    });
  });
  ioc.run();
  // A cancel posted after the run is destroyed with the context unrun.
  tracker.forget(key);
  if (failure) return util::Error::FromCode(failure);
  return res;
}

// What a published port does while the program behind it does not listen
// yet: refuses (a port rule to nothing), or takes the connection and ends it
// before any answer (a proxy that cannot reach its backend).
bool notListeningYet(const util::Error& error) {
  const auto& ec = error.Code();
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::eof || ec == asio::error::broken_pipe ||
         ec == http::error::end_of_stream || ec == http::error::partial_message;
}

std::string statusText(const http::response<http::string_body>& res) {
  std::string reason(res.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
  return std::to_string(res.result_int()) + " " + reason;
}

}  // namespace

UpdateClient::UpdateClient(std::string dockerHost, util::Int port, std::string token,
                           std::chrono::milliseconds timeLimit)
    : host_(dockerHost.empty() ? "127.0.0.1" : std::move(dockerHost)),
      authorization_(token.empty() ? std::string() : "Bearer " + token), port_(port), timeLimit_(timeLimit) {}

bool UpdateClient::stopped() const {
  std::lock_guard hold(lock_);
  return stopped_;
}

void UpdateClient::Stop() {
  {
    std::lock_guard hold(lock_);
    stopped_ = true;
    // Each only posts to its exchange's own context.
    for (const auto& [key, cancel] : inFlight_) cancel();
  }
  stopping_.notify_all();
}

uint64_t UpdateClient::track(std::function<void()> cancel) const {
  std::lock_guard hold(lock_);
  if (stopped_) cancel();
  const uint64_t key = nextKey_++;
  inFlight_.emplace(key, std::move(cancel));
  return key;
}

void UpdateClient::forget(uint64_t key) const {
  std::lock_guard hold(lock_);
  inFlight_.erase(key);
}

bool UpdateClient::pause() const {
  std::unique_lock hold(lock_);
  return !stopping_.wait_for(hold, kRetryPause, [&] { return stopped_; });
}

void UpdateClient::logUnanswered(const util::Error& error) const {
  util::Log(error.Message());
  // Advice for a port that was never reachable from here; once one POST
  // was answered, a failure is a balancer that is (re)starting.
  if (!answered_) util::Log("Set --docker-host flag to fix this.");
}

bool UpdateClient::WaitUntilAnswering(std::chrono::steady_clock::time_point until) const {
  if (stopped()) return false;
  const Tracker tracker{[this](std::function<void()> cancel) { return track(std::move(cancel)); },
                        [this](uint64_t key) { forget(key); }};
  const Ask ask{http::verb::get, "/endpoints", {}};
  const auto limit = std::min(timeLimit_, kProbeLimit);
  auto res = exchange(host_, port_, ask, authorization_, limit, tracker);
  while (!res && notListeningYet(res.error()) && std::chrono::steady_clock::now() + kRetryPause < until) {
    if (!pause()) return false;
    res = exchange(host_, port_, ask, authorization_, limit, tracker);
  }
  if (stopped()) return false;
  if (!res && notListeningYet(res.error())) logUnanswered(res.error());
  return res.ok();
}

bool UpdateClient::Send(const balancer::Message& msg, std::chrono::steady_clock::time_point retryUntil) const {
  if (stopped()) return false;
  const Ask ask{http::verb::post, "/", balancer::WriteMessage(msg)};
  const Tracker tracker{[this](std::function<void()> cancel) { return track(std::move(cancel)); },
                        [this](uint64_t key) { forget(key); }};
  auto res = exchange(host_, port_, ask, authorization_, timeLimit_, tracker);
  while (!res && std::chrono::steady_clock::now() + kRetryPause < retryUntil) {
    if (!pause()) return false;
    res = exchange(host_, port_, ask, authorization_, timeLimit_, tracker);
  }
  if (stopped()) return false;
  if (!res) {
    logUnanswered(res.error());
    return false;
  }
  answered_ = true;
  if (res->result_int() != 200) {
    util::Log("Failed:", statusText(*res));
    return false;
  }
  util::Log(msg.Remove ? "Removed" : "Added", msg.Endpoint.Id, msg.Endpoint.Addr());
  return true;
}

}  // namespace portlark::container
