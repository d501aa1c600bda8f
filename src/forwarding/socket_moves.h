// The moves of the Asio path's connection pairs: non-blocking reads and
// writes on Asio sockets through a copy buffer (socket_moves_asio.cpp). The
// `Moves` of Direction (direction.h) there; this path never splices.
#pragma once

#include "forwarding/copy.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

namespace portlark::balancer {

struct SocketMoves {
  using Socket = boost::asio::ip::tcp::socket;
  static constexpr bool kSplices = false;
  struct Splice {};  // nothing to hold: every byte passes through the buffer

  // Each tries once (retrying only an interrupted call) and says whether
  // the caller must wait. Both sockets must be in non-blocking mode; a write
  // never raises SIGPIPE. `endFollows` (the stream ends once these bytes are
  // written) changes nothing here: Winsock cannot hold a short last segment
  // back for the end to ride on.
  static IoResult Receive(Socket& from, char* data, size_t size);
  static IoResult Send(Socket& to, const char* data, size_t size, bool endFollows);
};

}  // namespace portlark::balancer
