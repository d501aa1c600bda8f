// One way of a connection pair: the reads and writes that move what one
// socket receives to the other, whatever waits for the sockets' readiness
// (Asio's reactor, or the Linux event loop). `Moves` are the path's moves on
// its sockets: SocketMoves (socket_moves.h) or DescriptorMoves
// (descriptor_moves.h), which also splices.
#pragma once

#include "forwarding/copy.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace portlark::balancer {

// A direction that always finds data waiting would otherwise never give the
// other pairs of its loop a turn.
inline constexpr int kChunksBeforeYield = 16;

// What a direction needs next.
enum class Next { kWaitRead, kWaitWrite, kYield, kEndOfStream, kFailed };

// One way of a pair. Bytes are read into a buffer lent by the thread and
// written on; a read that fills the buffer marks a bulk flow, which where
// the moves splice then moves through a pipe until its reads come short
// again. Buffer and pipe are given back whenever nothing is in flight.
template <class Moves>
class Direction {
 public:
  using Socket = typename Moves::Socket;

  // `shortReadDrains`: whether a short read may be taken to mean that the
  // socket is empty, so that the direction waits at once instead of reading
  // again to find nothing (see SetShortReadDrains).
  Direction(Socket& from, Socket& to, bool shortReadDrains)
      : from_(from), to_(to), shortReadDrains_(shortReadDrains) {}
  ~Direction() {
    giveBack(std::move(buffer_));
    // a pipe that may still hold bytes closes with splice_
  }

  Socket& From() { return from_; }
  Socket& To() { return to_; }
  // A short read is sound as the sign of an empty socket only while every
  // new byte and the end of the stream will wake the next wait; a caller
  // that learns otherwise (an end of stream already reported) turns it off.
  void SetShortReadDrains(bool on) { shortReadDrains_ = on; }
  // Sound only once the peer's end of stream has been reported with no
  // urgent mark standing in the stream: everything the socket will ever
  // hold is then queued, and a read that comes short of the buffer has taken
  // the last of it, so the read that would only find the end is skipped.
  // Reads through a pipe are not covered: they also come short when the
  // pipe is out of room.
  void SetShortReadEnds(bool on) { shortReadEnds_ = on; }
  // The socket may hold data that came while the direction waited on
  // something else: the next Advance reads instead of trusting the last
  // short read.
  void MayHaveData() { drained_ = false; }
  // Whether bytes moved since the last call.
  bool TakeMoved() { return std::exchange(moved_, false); }
  // After Advance said kFailed: whether the write to To() failed (else the
  // read from From() did), which tells the caller which socket broke.
  bool FailedWriting() const { return failedWriting_; }
  // Adds every byte written to To() from now on to `*bytes` (a loop's
  // counter, loop_stats.h), which must outlive the direction's moves.
  void CountInto(uint64_t* bytes) { written_ = bytes; }
  void AllowSplice(bool on)
    requires Moves::kSplices
  {
    splice_.Allow(on);
  }

  // Puts `size` bytes of the pair's own (at most kCopyBufferSize) ahead of
  // everything From() gives, before the first Advance; AllowSplice first.
  // With `readNow`, what From() holds now is read behind them at once, so
  // that the next Advance writes both in one send. The status of that read
  // (kWouldBlock without `readNow`); on kFailed the caller goes on as after
  // an Advance that failed reading From(). The preloaded bytes are not
  // counted (CountInto): they are not From()'s.
  IoStatus Preload(const char* data, size_t size, bool readNow) {
    buffer_ = takeBuffer();
    std::memcpy(buffer_.get(), data, size);
    uncounted_ = static_cast<uint16_t>(size);  // ours, not the client's (a header is far shorter)
    begin_ = 0;
    end_ = size;
    if (!readNow) return IoStatus::kWouldBlock;
    size_t room = kCopyBufferSize - size;
    IoResult in = Moves::Receive(from_, buffer_.get() + size, room);
    switch (in.status) {
      case IoStatus::kMoved:
        end_ += in.bytes;
        tookRead(in.bytes, room);
        break;
      case IoStatus::kWouldBlock:
        drained_ = shortReadDrains_;
        break;
      case IoStatus::kEndOfStream:
        atEnd_ = true;
        break;
      case IoStatus::kFailed:
        break;
    }
    return in.status;
  }

  // Moves what can be moved now; says what to wait for.
  Next Advance() {
    for (;;) {
      if (Next blocked; !flush(blocked)) return blocked;
      if (atEnd_) {
        giveBackHeld();
        return Next::kEndOfStream;
      }
      if (drained_) {
        // The last read came short: the kernel had nothing more, and the
        // read that would only find nothing is skipped (shortReadDrains_).
        drained_ = false;
        return idle();
      }
      if (chunks_ == kChunksBeforeYield) {
        chunks_ = 0;
        return Next::kYield;
      }
      if constexpr (Moves::kSplices) {
        if (splice_.Flowing()) {
          std::optional<IoResult> in = splice_.Fill(from_);
          if (!in) continue;  // no pipe to be had: the buffer serves
          if (in->status != IoStatus::kMoved) return ended(in->status);
          moved_ = true;
          ++chunks_;
          continue;
        }
      }
      if (!buffer_) buffer_ = takeBuffer();
      IoResult in = Moves::Receive(from_, buffer_.get(), kCopyBufferSize);
      if (in.status != IoStatus::kMoved) return ended(in.status);
      begin_ = 0;
      end_ = in.bytes;
      tookRead(in.bytes, kCopyBufferSize);
    }
  }

 private:
  // A read into the buffer took `bytes` where `room` was free: one that came
  // short emptied the socket, one that filled it marks a bulk flow.
  void tookRead(size_t bytes, size_t room) {
    moved_ = true;
    ++chunks_;
    if (bytes < room) {
      drained_ = shortReadDrains_;
      atEnd_ = shortReadEnds_;
    } else if constexpr (Moves::kSplices) {
      splice_.BufferFilled();
    }
  }

  // Writes out what was read; false with `next` set when `to_` is full or
  // failed.
  bool flush(Next& next) {
    if constexpr (Moves::kSplices) {
      while (splice_.Held() > 0) {
        IoResult out = splice_.Drain(to_);
        if (out.status != IoStatus::kMoved) {
          next = blocked(out.status);
          return false;
        }
        moved_ = true;
        counted(out.bytes);
      }
    }
    while (begin_ < end_) {
      // The stream ends right after the last of these bytes: their last
      // segment can carry the end, one packet fewer for both sides.
      IoResult out = Moves::Send(to_, buffer_.get() + begin_, end_ - begin_, atEnd_);
      if (out.status != IoStatus::kMoved) {
        next = blocked(out.status);
        return false;
      }
      begin_ += out.bytes;
      moved_ = true;
      counted(out.bytes);
    }
    return true;
  }

  void counted(size_t bytes) {
    size_t ours = std::min<size_t>(bytes, uncounted_);
    uncounted_ = static_cast<uint16_t>(uncounted_ - ours);
    if (written_) *written_ += bytes - ours;
  }

  Next blocked(IoStatus status) {
    if (status != IoStatus::kWouldBlock) {
      failedWriting_ = true;
      return Next::kFailed;
    }
    chunks_ = 0;  // other pairs get their turn meanwhile
    return Next::kWaitWrite;
  }

  // The read found nothing, or the end, or a failure.
  Next ended(IoStatus status) {
    if (status == IoStatus::kWouldBlock) return idle();
    if (status == IoStatus::kEndOfStream) {
      giveBackHeld();
      return Next::kEndOfStream;
    }
    return Next::kFailed;
  }

  Next idle() {
    giveBackHeld();
    chunks_ = 0;
    return Next::kWaitRead;
  }

  // Only called with nothing in flight: the pipe is empty.
  void giveBackHeld() {
    giveBack(std::move(buffer_));
    if constexpr (Moves::kSplices) splice_.GiveBack();
  }

  Socket& from_;
  Socket& to_;
  CopyBuffer buffer_;  // held only while bytes are in flight
  uint64_t* written_ = nullptr;
  size_t begin_ = 0;   // bytes [begin_, end_) of buffer_ are still to write
  size_t end_ = 0;
  int chunks_ = 0;     // reads since this direction last let others run
  uint16_t uncounted_ = 0;  // bytes of a preloaded header still to write, not counted
  bool shortReadDrains_;
  bool shortReadEnds_ = false;
  bool drained_ = false;
  bool atEnd_ = false;  // the last read took what was left before the end
  bool moved_ = false;
  bool failedWriting_ = false;
  [[no_unique_address]] typename Moves::Splice splice_;
};

// Whether either way of a pair moved bytes since the last call. Both flags
// are taken, so that neither outlives the call.
template <class Moves>
bool TakeMovedEither(Direction<Moves> (&ways)[2]) {
  bool first = ways[0].TakeMoved();
  bool second = ways[1].TakeMoved();
  return first || second;
}

}  // namespace portlark::balancer
