// The Linux moves: socket -> pipe -> socket with splice(2), so the bytes
// stay in the kernel; and plain reads and writes on the event loop's
// descriptors.

#include "forwarding/descriptor_moves.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace portlark::balancer {
namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

IoResult spliceOnce(int in, int out, size_t max) {
  for (;;) {
    ssize_t n = ::splice(in, nullptr, out, nullptr, max, kSpliceFlags);
    if (n > 0) return {IoStatus::kMoved, static_cast<size_t>(n)};
    if (n == 0) return {IoStatus::kEndOfStream};
    if (errno == EINTR) continue;
    return {errno == EAGAIN ? IoStatus::kWouldBlock : IoStatus::kFailed};
  }
}

}  // namespace

IoResult spliceIn(int& from, const Pipe& pipe, size_t max) { return spliceOnce(from, pipe.WriteEnd(), max); }

IoResult spliceOut(const Pipe& pipe, int& to, size_t max) {
  IoResult r = spliceOnce(pipe.ReadEnd(), to, max);
  // The pipe is never empty here, so an end of stream cannot come from it.
  if (r.status == IoStatus::kEndOfStream) r.status = IoStatus::kFailed;
  return r;
}

IoResult DescriptorMoves::Receive(int& from, char* data, size_t size) {
  for (;;) {
    ssize_t n = ::recv(from, data, size, 0);
    if (n > 0) return {IoStatus::kMoved, static_cast<size_t>(n)};
    if (n == 0) return {IoStatus::kEndOfStream};
    if (errno == EINTR) continue;
    return {errno == EAGAIN ? IoStatus::kWouldBlock : IoStatus::kFailed};
  }
}

IoResult DescriptorMoves::Send(int& to, const char* data, size_t size, bool endFollows) {
  int flags = MSG_NOSIGNAL | (endFollows ? MSG_MORE : 0);
  for (;;) {
    ssize_t n = ::send(to, data, size, flags);
    if (n >= 0) return {IoStatus::kMoved, static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    return {errno == EAGAIN ? IoStatus::kWouldBlock : IoStatus::kFailed};
  }
}

}  // namespace portlark::balancer
