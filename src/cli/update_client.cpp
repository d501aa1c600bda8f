#include "cli/update_client.h"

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

#include <memory>
#include <mutex>
#include <vector>

namespace portlark::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::chrono::milliseconds kRetryPause{200};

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
  // Wait() blocks this thread, so Stop() ends it through this lambda, which keeps its own copy of
  // lookup.
  const uint64_t key = tracker.track([lookup] { lookup->Cancel(); });
  auto result = lookup->Wait(deadline);
  tracker.forget(key);
  return result;
}

util::Result<http::response<http::string_body>> post(const std::string& host, util::Int port, const std::string& body,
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

  http::request<http::string_body> req{http::verb::post, "/", 11};
  req.set(http::field::host, host + ":" + service);
  req.set(http::field::content_type, "application/json");
  if (!authorization.empty()) req.set(http::field::authorization, authorization);
  req.body() = body;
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

  auto exchange = [&]() -> asio::awaitable<void> {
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
  asio::co_spawn(ioc, exchange, asio::detached);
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

std::string statusText(const http::response<http::string_body>& res) {
  std::string reason(res.reason());
  // A response may carry no reason phrase; the standard one stands in, so a bare 503 reads "503
  // Service Unavailable".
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
  // A Stop() that came after Send() looked at stopped() has already gone through inFlight_ and
  // would miss this entry.
  if (stopped_) cancel();
  const uint64_t key = nextKey_++;
  inFlight_.emplace(key, std::move(cancel));
  return key;
}

void UpdateClient::forget(uint64_t key) const {
  // Stop() holds lock_ while it runs the cancels, so once this returns none is using the context
  // that post() is about to destroy.
  std::lock_guard hold(lock_);
  inFlight_.erase(key);
}

bool UpdateClient::Send(const balancer::Message& msg, std::chrono::steady_clock::time_point retryUntil) const {
  if (stopped()) return false;
  const std::string body = balancer::WriteMessage(msg);
  const Tracker tracker{[this](std::function<void()> cancel) { return track(std::move(cancel)); },
                        [this](uint64_t key) { forget(key); }};
  auto res = post(host_, port_, body, authorization_, timeLimit_, tracker);
  while (!res && std::chrono::steady_clock::now() + kRetryPause < retryUntil) {
    {
      std::unique_lock hold(lock_);
      if (stopping_.wait_for(hold, kRetryPause, [&] { return stopped_; })) return false;
    }
    res = post(host_, port_, body, authorization_, timeLimit_, tracker);
  }
  if (stopped()) return false;
  if (!res) {
    util::Log(res.error().Message());
    // Advice for a port that was never reachable from here; once one POST
    // was answered, a failure is a balancer that is (re)starting.
    if (!answered_) util::Log("Set --docker-host flag to fix this.");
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

}  // namespace portlark::cli
