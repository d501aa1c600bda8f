// The portable moves: plain reads and writes through a user-space buffer.
#include "forwarding/copy.h"

#include "forwarding/spare_buffers.h"

#include <boost/asio/buffer.hpp>

#include <vector>

namespace portlark::balancer {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Enough for the directions of one loop that have bytes in flight at once
// in a request/response exchange; more are freed when given back.
constexpr size_t kSpareBuffers = 8;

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

IoResult sendSome(asio::ip::tcp::socket& to, const char* data, size_t size, bool endFollows) {
  asio::socket_base::message_flags flags = 0;
#if defined(MSG_MORE)
  if (endFollows) flags |= MSG_MORE;
#else
  (void)endFollows;
#endif
  for (;;) {
    error_code ec;
    size_t n = to.send(asio::buffer(data, size), flags, ec);  // MSG_NOSIGNAL where the system has it
    if (!ec) return {IoStatus::kMoved, n};
    if (ec != asio::error::interrupted) return {ec == asio::error::eof ? IoStatus::kFailed : statusOf(ec)};
  }
}

// A connection pair stays on one loop, so its buffers go back to the list
// of the thread they came from.
CopyBuffer takeBuffer() {
  std::vector<CopyBuffer>* spares = ThreadSpareBuffers();
  if (!spares || spares->empty()) return std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  CopyBuffer buffer = std::move(spares->back());
  spares->pop_back();
  return buffer;
}

void giveBack(CopyBuffer&& buffer) {
  CopyBuffer returned = std::move(buffer);
  std::vector<CopyBuffer>* spares = ThreadSpareBuffers();
  if (returned && spares && spares->size() < kSpareBuffers) spares->push_back(std::move(returned));
}

}  // namespace portlark::balancer
