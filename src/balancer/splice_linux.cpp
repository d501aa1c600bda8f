// The Linux copy: socket -> pipe -> socket with splice(2), so the bytes stay
// in the kernel.
#if defined(__linux__)

#include "balancer/copy.h"
#include "balancer/pipe_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <cerrno>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// A direction that always finds data waiting would otherwise never give the
// other pairs of its loop a turn.
constexpr int kChunksBeforeYield = 16;

}  // namespace

asio::awaitable<CopyEnd> spliceCopy(tcp::socket& from, tcp::socket& to) {
  Pipe pipe;
  int chunks = 0;
  for (;;) {
    if (!pipe) {
      pipe = acquirePipe();
      if (!pipe) co_return co_await bufferedCopy(from, to);
    }
    // Descriptors are read afresh each time: once the pair is closed they
    // are -1, and an old number may already belong to another connection.
    ssize_t in = ::splice(from.native_handle(), nullptr, pipe.WriteEnd(), nullptr, pipe.Capacity(), kSpliceFlags);
    if (in == 0) {
      releasePipe(std::move(pipe));
      co_return CopyEnd::kEndOfStream;
    }
    if (in < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return CopyEnd::kFailed;
      releasePipe(std::move(pipe));  // idle: the pipe is empty, hold none
      chunks = 0;
      auto [ec] = co_await from.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return CopyEnd::kFailed;
      continue;
    }

    // Drain the pipe completely before reading again, so a pipe that goes
    // back to the pool is always empty.
    size_t pending = static_cast<size_t>(in);
    while (pending > 0) {
      ssize_t out = ::splice(pipe.ReadEnd(), nullptr, to.native_handle(), nullptr, pending, kSpliceFlags);
      if (out > 0) {
        pending -= static_cast<size_t>(out);
      } else if (out < 0 && errno == EINTR) {
        continue;
      } else if (out < 0 && errno == EAGAIN) {
        auto [ec] = co_await to.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return CopyEnd::kFailed;  // the pipe still holds bytes: it closes with this frame
        chunks = 0;
      } else {
        co_return CopyEnd::kFailed;
      }
    }

    if (++chunks >= kChunksBeforeYield) {
      chunks = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace portlark::balancer

#endif
