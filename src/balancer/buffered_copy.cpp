// The portable moves: plain reads and writes through a user-space buffer.
#include "balancer/copy.h"

#include <boost/asio/buffer.hpp>

#include <vector>

namespace portlark::balancer {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Enough for the directions of one loop that have bytes in flight at once
// in a request/response exchange; more are freed when given back.
constexpr size_t kSpareBuffers = 8;

// Touched only by its own thread: a connection pair stays on one loop.
thread_local std::vector<CopyBuffer> spareBuffers;

IoStatus statusOf(const error_code& ec) {
  if (ec == asio::error::would_block || ec == asio::error::try_again) return IoStatus::kWouldBlock;
  if (ec == asio::error::eof) return IoStatus::kEndOfStream;
  return IoStatus::kFailed;
}

}  // namespace

IoResult receiveSome(asio::ip::tcp::socket& from, char* data, size_t size) {
  for (;;) {
    error_code ec;
    size_t n = from.receive(asio::buffer(data, size), 0, ec);
    if (!ec) return {IoStatus::kMoved, n};
    if (ec != asio::error::interrupted) return {statusOf(ec)};
  }
}

IoResult sendSome(asio::ip::tcp::socket& to, const char* data, size_t size) {
  for (;;) {
    error_code ec;
    size_t n = to.send(asio::buffer(data, size), 0, ec);  // MSG_NOSIGNAL where the system has it
    if (!ec) return {IoStatus::kMoved, n};
    if (ec != asio::error::interrupted) return {ec == asio::error::eof ? IoStatus::kFailed : statusOf(ec)};
  }
}

CopyBuffer takeBuffer() {
  if (spareBuffers.empty()) return std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  CopyBuffer buffer = std::move(spareBuffers.back());
  spareBuffers.pop_back();
  return buffer;
}

void giveBack(CopyBuffer&& buffer) {
  CopyBuffer returned = std::move(buffer);
  if (returned && spareBuffers.size() < kSpareBuffers) spareBuffers.push_back(std::move(returned));
}

}  // namespace portlark::balancer
