// The portable copy: a user-space buffer per direction, held only while
// bytes are in flight.
#include "balancer/copy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>

namespace portlark::balancer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr size_t kCopyBufferSize = 32 * 1024;

// One spare buffer per thread, so that a request/response exchange does not
// allocate for every message.
thread_local std::unique_ptr<char[]> spareBuffer;

std::unique_ptr<char[]> takeBuffer() {
  if (spareBuffer) return std::move(spareBuffer);
  return std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
}

void giveBack(std::unique_ptr<char[]> buffer) {
  if (buffer && !spareBuffer) spareBuffer = std::move(buffer);
}

}  // namespace

asio::awaitable<CopyEnd> bufferedCopy(tcp::socket& from, tcp::socket& to) {
  std::unique_ptr<char[]> buffer;
  for (;;) {
    if (!buffer) buffer = takeBuffer();
    boost::system::error_code ec;
    size_t n = from.read_some(asio::buffer(buffer.get(), kCopyBufferSize), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      giveBack(std::move(buffer));  // idle: hold nothing
      auto [waitEc] = co_await from.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (waitEc) co_return CopyEnd::kFailed;
      continue;
    }
    if (ec == asio::error::eof) {
      giveBack(std::move(buffer));
      co_return CopyEnd::kEndOfStream;
    }
    if (ec) co_return CopyEnd::kFailed;
    auto [writeEc, written] =
        co_await asio::async_write(to, asio::buffer(buffer.get(), n), asio::as_tuple(asio::use_awaitable));
    if (writeEc) co_return CopyEnd::kFailed;
  }
}

}  // namespace portlark::balancer
