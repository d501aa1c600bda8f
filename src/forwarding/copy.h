// What the moves of one direction of a connection pair share on every data
// path: the outcome of one move, and the copy buffers bytes pass through.
// The moves themselves are per path: socket_moves.h (Asio sockets) and
// descriptor_moves.h (the Linux event loop's descriptors, with splice(2)).
#pragma once

#include <cstddef>
#include <memory>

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

// Copy buffers of kCopyBufferSize bytes, lent while bytes are in flight and
// kept for reuse by each thread, so that an exchange of messages does not
// allocate for every message and an idle pair holds none.
inline constexpr size_t kCopyBufferSize = 16 * 1024;
using CopyBuffer = std::unique_ptr<char[]>;
CopyBuffer takeBuffer();
void giveBack(CopyBuffer&& buffer);

}  // namespace portlark::balancer
