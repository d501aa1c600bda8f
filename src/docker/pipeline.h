// Requests written one after another on one kept-alive connection before
// their answers are read (HTTP/1.1 pipelining); the server answers them in
// the order they were written.
#pragma once

#include "docker/connection.h"
#include "docker/exchange.h"
#include "util/result.h"

#include <boost/beast/core/flat_buffer.hpp>

#include <memory>
#include <string>
#include <vector>

namespace portlark::docker {

class Pipeline {
 public:
  struct Answer {
    unsigned status = 0;
    std::string reason;     // the server's, else the standard one for the status
    bool keepAlive = true;  // false: the server closes after this answer
  };

  explicit Pipeline(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

  // Writes every request, each asking to keep the connection open, in one
  // go. Errors are the connection's codes (DeadlineExceededCode(),
  // operation_aborted when cancelled, the system's for a cut connection).
  util::Status Send(const std::vector<HttpRequest>& requests);
  // The answer to the oldest request not yet answered, its body read whole
  // (at most kMaxBody bytes) and dropped. Errors as Send's, and Beast's for
  // an answer that cannot be read (end_of_stream: closed before it began).
  util::Result<Answer> Receive();

  // For every later Send and Receive; see Connection::SetDeadline.
  void SetDeadline(Connection::Clock::time_point deadline) { connection_->SetDeadline(deadline); }

  static constexpr size_t kMaxBody = 64 * 1024;

 private:
  std::unique_ptr<Connection> connection_;
  boost::beast::flat_buffer buffer_;  // bytes read past the last answer
};

}  // namespace portlark::docker
