// The non-blocking moves one direction of a connection pair is made of: a
// read and a write through a user-space buffer everywhere, and on Linux the
// same through a pipe with splice(2). Each call tries once (retrying only an
// interrupted call) and says whether the caller must wait.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>

#if defined(__linux__)
#include "forwarding/pipe_pool.h"
#endif

namespace portlark::balancer {

enum class IoStatus {
  kMoved,        // `bytes` (at least one) were moved
  kWouldBlock,   // nothing to read, or no room to write: wait for the socket
  kEndOfStream,  // the reading side ended its stream
  kFailed,       // the socket failed, or was closed meanwhile
};

struct IoResult {
  IoStatus status;
  size_t bytes = 0;
};

// Both sockets must be in non-blocking mode. A write never raises SIGPIPE.
// `endFollows`: the caller ends the stream (shutdown or close) as soon as
// these bytes are written, so the system may hold a short last segment for
// the end to ride on instead of sending it alone (MSG_MORE, where it exists).
IoResult receiveSome(boost::asio::ip::tcp::socket& from, char* data, size_t size);
IoResult sendSome(boost::asio::ip::tcp::socket& to, const char* data, size_t size, bool endFollows = false);

// Copy buffers of kCopyBufferSize bytes, lent while bytes are in flight and
// kept for reuse by each thread, so that an exchange of messages does not
// allocate for every message and an idle pair holds none.
inline constexpr size_t kCopyBufferSize = 16 * 1024;
using CopyBuffer = std::unique_ptr<char[]>;
CopyBuffer takeBuffer();
void giveBack(CopyBuffer&& buffer);

#if defined(__linux__)
// The moves on descriptors of the Linux event loop (-1 once closed, which
// fails), and socket -> pipe and pipe -> socket without passing through
// user space. spliceIn must only be called with an empty pipe, so that
// kWouldBlock always means the socket has nothing to read.
IoResult receiveSome(int& from, char* data, size_t size);
IoResult sendSome(int& to, const char* data, size_t size, bool endFollows = false);
IoResult spliceIn(int& from, const Pipe& pipe, size_t max);
IoResult spliceOut(const Pipe& pipe, int& to, size_t max);
#endif

}  // namespace portlark::balancer
