/*
 * Carries one HTTP exchange from request to body. RoundTrip writes the request, moves the
 * connection into a new HttpResponse and parses only the header; the body stays unread until the
 * caller asks for it. ReadSome then takes it through the fixed piece_ array until Done(), and
 * ReadAll is a loop over ReadSome. Bytes that arrive together with the header wait in buffer_, so
 * header and body have to be read through the same object.
 */
#include "docker/exchange.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>

namespace portlark::docker {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// A passed deadline keeps its own message without the prefix. The code travels along in both
// cases, so callers can still tell causes apart.
util::Error connectFailure(const error_code& ec) {
  if (ec == DeadlineExceededCode()) return util::Error(ec.message(), ec);
  return util::Error("An error occurred trying to connect: " + ec.message(), ec);
}

// A body that stops before its framing says it is complete: the daemon went
// away or the connection was cut.
bool isCut(const error_code& ec) {
  return ec == http::error::partial_message || ec == http::error::end_of_stream ||
         ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
         ec == boost::asio::ssl::error::stream_truncated;
}

}  // namespace

HttpResponse::HttpResponse(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {
  // Without this, Beast's parser fails a response body once it exceeds its default limit.
  parser_.body_limit(boost::none);  // streams never end
}

std::string HttpResponse::MediaType() const {
  auto it = parser_.get().find(http::field::content_type);
  if (it == parser_.get().end()) return "";
  // With no ';' find gives npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" ends as "application/json".
  std::string type(it->value().substr(0, it->value().find(';')));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c) != 0; }),
             type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

util::Status HttpResponse::ReadSome(std::string& piece) {
  piece.clear();
  if (Done()) return {};
  // The parser advances data and shrinks size as it fills the array, so both are set afresh before
  // each read.
  parser_.get().body().data = piece_.data();
  parser_.get().body().size = piece_.size();
  error_code ec;
  http::read_some(*connection_, buffer_, parser_, ec);
  // need_buffer only says that piece_ is full; the rest of the body comes with later calls.
  if (ec == http::error::need_buffer) ec = {};
  if (ec == DeadlineExceededCode() || ec == boost::asio::error::operation_aborted) return util::Error::FromCode(ec);
  if (ec) return isCut(ec) ? util::Error("unexpected EOF", ec) : util::Error::FromCode(ec);
  // size now holds the room left over: with 96 of 4096 bytes unused, the piece is 4000 bytes long.
  piece.assign(piece_.data(), piece_.size() - parser_.get().body().size);
  return {};
}

util::Result<std::string> HttpResponse::ReadAll() {
  std::string body, piece;
  while (!Done()) {
    // An error discards what was collected so far; a partial body is not returned.
    if (auto status = ReadSome(piece); !status) return status.error();
    body += piece;
  }
  return body;
}

util::Result<std::unique_ptr<HttpResponse>> RoundTrip(std::unique_ptr<Connection> connection,
                                                      const HttpRequest& request) {
  http::request<http::string_body> message{request.method, request.target, 11};
  message.set(http::field::host, request.host);
  message.set(http::field::user_agent, "portlark");
  // One request per connection: the daemon may close once it has answered.
  message.set(http::field::connection, "close");
  // set() replaces a field of the same name, so these headers can override the three above, while
  // a JSON body's Content-Type overrides theirs.
  for (const auto& [name, value] : request.headers) message.set(name, value);
  if (!request.jsonBody.empty()) {
    message.set(http::field::content_type, "application/json");
    message.body() = request.jsonBody;
  }
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  message.prepare_payload();

  error_code ec;
  http::write(*connection, message, ec);
  if (ec) return connectFailure(ec);

  auto response = std::make_unique<HttpResponse>(std::move(connection));
  http::read_header(*response->connection_, response->buffer_, response->parser_, ec);
  if (ec) return connectFailure(ec);
  return response;
}

}  // namespace portlark::docker
