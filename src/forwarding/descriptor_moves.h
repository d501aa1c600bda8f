// The moves of the Linux event loop's connection pairs, on descriptors (-1
// once closed, which fails): reads and writes through a copy buffer, and for
// bulk flows socket -> pipe -> socket with splice(2), so that their bytes stay
// in the kernel (descriptor_moves_linux.cpp). The `Moves` of Direction
// (direction.h) there.
#pragma once

#include "forwarding/copy.h"
#include "forwarding/pipe_pool.h"

#include <cstddef>
#include <optional>
#include <utility>

namespace portlark::balancer {

// Each tries once (retrying only an interrupted call) and says whether the
// caller must wait. The sockets must be non-blocking. spliceIn must only be
// called with an empty pipe, so that kWouldBlock always means the socket has
// nothing to read.
IoResult spliceIn(int& from, const Pipe& pipe, size_t max);
IoResult spliceOut(const Pipe& pipe, int& to, size_t max);

// One direction's way through a pipe: taken by a bulk flow (a read that
// filled the buffer), left when a read through the pipe comes short. The
// pipe is held only while bytes are in flight; one that may still hold
// bytes closes with the stage.
class SpliceStage {
 public:
  void Allow(bool on) { allowed_ = on; }
  bool Flowing() const { return flowing_; }
  // A read filled the buffer: the next reads go through the pipe, if allowed.
  void BufferFilled() { flowing_ = allowed_; }
  // Bytes read into the pipe and not yet written on.
  size_t Held() const { return held_; }

  // Reads into the pipe; nullopt when no pipe can be had (out of descriptors
  // or past the pipe limit), which ends splicing for the direction: the
  // buffer serves from then on.
  std::optional<IoResult> Fill(int& from) {
    if (!pipe_) pipe_ = acquirePipe();
    if (!pipe_) {
      allowed_ = flowing_ = false;
      return std::nullopt;
    }
    IoResult in = spliceIn(from, pipe_, pipe_.Capacity());
    if (in.status == IoStatus::kMoved) {
      held_ = in.bytes;
      // A bulk flow reads on until the socket is empty: asking the reactor
      // after every short read would cost more than the read.
      if (in.bytes < kCopyBufferSize) flowing_ = false;
    }
    return in;
  }

  // Writes on some of what the pipe holds.
  IoResult Drain(int& to) {
    IoResult out = spliceOut(pipe_, to, held_);
    if (out.status == IoStatus::kMoved) held_ -= out.bytes;
    return out;
  }

  // Only with nothing held: the pipe goes back to the thread's pool.
  void GiveBack() {
    if (pipe_) releasePipe(std::move(pipe_));
  }

 private:
  Pipe pipe_;
  size_t held_ = 0;
  bool allowed_ = false;
  bool flowing_ = false;
};

struct DescriptorMoves {
  using Socket = int;
  static constexpr bool kSplices = true;
  using Splice = SpliceStage;

  // `endFollows`: the caller ends the stream as soon as these bytes are
  // written, so a short last segment is held for the end to ride on
  // (MSG_MORE) instead of going alone. A write never raises SIGPIPE.
  static IoResult Receive(int& from, char* data, size_t size);
  static IoResult Send(int& to, const char* data, size_t size, bool endFollows);
};

}  // namespace portlark::balancer
