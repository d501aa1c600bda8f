#include "container/update_client.h"

#include "docker/connection.h"
#include "docker/host.h"
#include "util/log.h"
#include "util/result.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>

namespace portlark::container {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::chrono::milliseconds kRetryPause{200};
// A started update service answers at once; one that takes the connection
// and holds it is not starting, and is left to the updates.
constexpr std::chrono::milliseconds kProbeLimit{2000};

// One exchange with the update service: `method` on "/" with `body`, or on
// `target`.
struct Ask {
  http::verb method = http::verb::post;
  std::string target = "/";
  std::string body;
};

// The failure as the system words it: the update port is not the daemon,
// so not docker/'s "Cannot connect to the Docker daemon" text, and a
// deadline is a time-out.
util::Error failure(const boost::system::error_code& ec) {
  return util::Error::FromCode(ec == docker::DeadlineExceededCode() ? boost::system::error_code(asio::error::timed_out)
                                                                    : ec);
}

// One request on a connection of its own, name lookup included, ended by
// `timeLimit` or by `canceller`.
util::Result<http::response<http::string_body>> exchange(const std::string& host, util::Int port, const Ask& ask,
                                                          const std::string& authorization,
                                                          std::chrono::milliseconds timeLimit,
                                                          const std::shared_ptr<docker::Canceller>& canceller) {
  const std::string service = std::to_string(port);
  docker::DaemonAddress address;
  address.kind = docker::DaemonAddress::Kind::kTcp;
  address.given = host + ":" + service;
  address.host = host;
  address.port = service;
  auto connection = docker::Dial(address, nullptr, std::chrono::steady_clock::now() + timeLimit, canceller);
  if (!connection) return failure(connection.error().Code());

  http::request<http::string_body> req{ask.method, ask.target, 11};
  req.set(http::field::host, address.given);
  if (!ask.body.empty()) req.set(http::field::content_type, "application/json");
  if (!authorization.empty()) req.set(http::field::authorization, authorization);
  req.body() = ask.body;
  req.keep_alive(false);
  req.prepare_payload();
  beast::error_code ec;
  http::write(**connection, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (!ec) http::read(**connection, buffer, res, ec);
  if (ec) return failure(ec);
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
  }
  requests_->Cancel();
  stopping_.notify_all();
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
  const Ask ask{http::verb::get, "/endpoints", {}};
  const auto limit = std::min(timeLimit_, kProbeLimit);
  auto res = exchange(host_, port_, ask, authorization_, limit, requests_);
  while (!res && notListeningYet(res.error()) && std::chrono::steady_clock::now() + kRetryPause < until) {
    if (!pause()) return false;
    res = exchange(host_, port_, ask, authorization_, limit, requests_);
  }
  if (stopped()) return false;
  if (!res && notListeningYet(res.error())) logUnanswered(res.error());
  return res.ok();
}

bool UpdateClient::Send(const balancer::Message& msg, std::chrono::steady_clock::time_point retryUntil) const {
  if (stopped()) return false;
  const Ask ask{http::verb::post, "/", balancer::WriteMessage(msg)};
  auto res = exchange(host_, port_, ask, authorization_, timeLimit_, requests_);
  while (!res && std::chrono::steady_clock::now() + kRetryPause < retryUntil) {
    if (!pause()) return false;
    res = exchange(host_, port_, ask, authorization_, timeLimit_, requests_);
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
