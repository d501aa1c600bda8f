// The values of a streamed answer, decoded one by one as their bytes arrive.
#pragma once

#include "docker/client.h"
#include "docker/exchange.h"

#include <boost/json/stream_parser.hpp>

#include <memory>
#include <optional>
#include <string>

namespace portlark::docker {

// Reads JSON values from a response body. Values may follow each other
// directly or be separated by white space, and may be split anywhere
// between the pieces of the body. Not for concurrent use.
class HttpJsonStream final : public JsonStream {
 public:
  explicit HttpJsonStream(std::unique_ptr<HttpResponse> response) : response_(std::move(response)) {}
  ~HttpJsonStream() override { Close(); }

  util::Result<std::optional<boost::json::value>> Next() override;
  void Close() override;
  void Cancel() override { response_->Cancel(); }

 private:
  util::Error fail(util::Error error);

  std::unique_ptr<HttpResponse> response_;
  boost::json::stream_parser parser_;
  std::string piece_;     // body bytes read but not yet given to parser_
  size_t offset_ = 0;     // into piece_
  bool inValue_ = false;  // parser_ has taken the first bytes of a value
  bool closed_ = false;
  std::optional<util::Error> failed_;  // sticky: a broken stream stays broken
};

}  // namespace portlark::docker
