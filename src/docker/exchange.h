// One HTTP/1.1 request and its answer over a connection of its own. The
// answer's body is read piece by piece as it arrives, so endless streams
// work as well as ordinary answers.
#pragma once

#include "docker/connection.h"
#include "util/result.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/verb.hpp>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace portlark::docker {

struct HttpRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string target;  // path and query, already encoded
  std::string host;    // the Host header
  std::string jsonBody;  // sent with Content-Type: application/json when not empty
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpResponse {
 public:
  explicit HttpResponse(std::unique_ptr<Connection> connection);
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  unsigned Status() const { return parser_.get().result_int(); }
  // The media type of Content-Type, lower case, without parameters.
  std::string MediaType() const;
  std::string Reason() const { return std::string(parser_.get().reason()); }
  // Whether the answer carries the header `name` (compared without case).
  bool HasHeader(std::string_view name) const { return parser_.get().find(name) != parser_.get().end(); }

  // True once the whole body has been read.
  bool Done() const { return parser_.is_done(); }
  // Replaces `piece` with the body bytes that arrived next (possibly none,
  // when only framing arrived). A body cut before its end gives
  // "unexpected EOF".
  util::Status ReadSome(std::string& piece);
  // The rest of the body.
  util::Result<std::string> ReadAll();
  // Drops the connection; nothing can be read afterwards.
  void Close() { connection_->Close(); }
  // Ends a read in progress from another thread; see Connection::Cancel.
  void Cancel() { connection_->Cancel(); }
  // Lifts the deadline, for an answer that may stream for as long as it likes.
  void ClearDeadline() { connection_->SetDeadline(Connection::Clock::time_point::max()); }

 private:
  friend util::Result<std::unique_ptr<HttpResponse>> RoundTrip(std::unique_ptr<Connection>, const HttpRequest&);

  std::unique_ptr<Connection> connection_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::response_parser<boost::beast::http::buffer_body> parser_;
  std::array<char, 4096> piece_{};
};

// Sends `request` and reads the answer's header. Failures before the header
// has arrived give "An error occurred trying to connect: <cause>".
util::Result<std::unique_ptr<HttpResponse>> RoundTrip(std::unique_ptr<Connection> connection,
                                                      const HttpRequest& request);

}  // namespace portlark::docker
