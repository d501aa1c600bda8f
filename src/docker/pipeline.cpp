#include "docker/pipeline.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>

namespace portlark::docker {

namespace http = boost::beast::http;

util::Status Pipeline::Send(const std::vector<HttpRequest>& requests) {
  std::ostringstream wire;
  for (const auto& request : requests) wire << MakeMessage(request, true);
  const std::string bytes = wire.str();
  boost::system::error_code ec;
  boost::asio::write(*connection_, boost::asio::buffer(bytes), ec);
  if (ec) return util::Error::FromCode(ec);
  return {};
}

util::Result<Pipeline::Answer> Pipeline::Receive() {
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  boost::system::error_code ec;
  http::read(*connection_, buffer_, parser, ec);
  if (ec) return util::Error::FromCode(ec);
  const auto& res = parser.get();
  Answer answer;
  answer.status = res.result_int();
  answer.reason = std::string(res.reason());
  if (answer.reason.empty()) answer.reason = std::string(http::obsolete_reason(res.result()));
  answer.keepAlive = res.keep_alive();
  return answer;
}

}  // namespace portlark::docker
