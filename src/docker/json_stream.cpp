#include "docker/json_stream.h"

namespace portlark::docker {
namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

util::Error HttpJsonStream::fail(util::Error error) {
  failed_ = error;
  return error;
}

util::Result<std::optional<boost::json::value>> HttpJsonStream::Next() {
  if (closed_) return util::Error("read on closed stream");
  if (failed_) return *failed_;
  for (;;) {
    while (offset_ < piece_.size()) {
      if (!inValue_) {
        // White space between values is skipped here, so that the end of the
        // body after the last value counts as a clean end.
        while (offset_ < piece_.size() && isJsonSpace(piece_[offset_])) ++offset_;
        if (offset_ == piece_.size()) break;
        inValue_ = true;
      }
      boost::system::error_code ec;
      offset_ += parser_.write_some(piece_.data() + offset_, piece_.size() - offset_, ec);
      if (ec) return fail(util::Error::FromCode(ec));
      if (parser_.done()) {
        inValue_ = false;
        boost::json::value value = parser_.release();
        parser_.reset();
        return std::optional<boost::json::value>(std::move(value));
      }
    }
    if (response_->Done()) {
      if (!inValue_) return std::optional<boost::json::value>();
      // A number at the very end is complete only now; anything else is cut.
      boost::system::error_code ec;
      parser_.finish(ec);
      if (ec || !parser_.done()) return fail(util::Error("unexpected EOF"));
      inValue_ = false;
      boost::json::value value = parser_.release();
      parser_.reset();
      return std::optional<boost::json::value>(std::move(value));
    }
    offset_ = 0;
    if (auto status = response_->ReadSome(piece_); !status) return fail(status.error());
  }
}

void HttpJsonStream::Close() {
  if (closed_) return;
  closed_ = true;
  response_->Close();
}

}  // namespace portlark::docker
