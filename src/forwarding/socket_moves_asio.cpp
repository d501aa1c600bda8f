/*
 * Tries one non-blocking receive or send on an Asio socket, again only after an interrupted call,
 * and turns Asio's error code into the status the caller acts on.
 */
#include "forwarding/socket_moves.h"

#include <boost/asio/buffer.hpp>

namespace portlark::balancer {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

IoStatus statusOf(const error_code& ec) {
  if (ec == asio::error::would_block || ec == asio::error::try_again) return IoStatus::kWouldBlock;
  if (ec == asio::error::eof) return IoStatus::kEndOfStream;
  return IoStatus::kFailed;
}

}  // namespace

IoResult SocketMoves::Receive(Socket& from, char* data, size_t size) {
  for (;;) {
    error_code ec;
    size_t n = from.receive(asio::buffer(data, size), 0, ec);
    if (!ec) return {IoStatus::kMoved, n};
    if (ec != asio::error::interrupted) return {statusOf(ec)};
  }
}

IoResult SocketMoves::Send(Socket& to, const char* data, size_t size, bool /*endFollows*/) {
  for (;;) {
    error_code ec;
    size_t n = to.send(asio::buffer(data, size), 0, ec);
    if (!ec) return {IoStatus::kMoved, n};
    // A write has no end of stream to report, so eof counts as a failure here, while Receive
    // passes it on as kEndOfStream.
    if (ec != asio::error::interrupted) return {ec == asio::error::eof ? IoStatus::kFailed : statusOf(ec)};
  }
}

}  // namespace portlark::balancer
