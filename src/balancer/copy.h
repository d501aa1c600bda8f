// One direction of a connection pair: the bytes read from one socket are
// written to the other, in order, until the reading side ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace portlark::balancer {

enum class CopyEnd {
  kEndOfStream,  // `from` reached end of stream and all it sent was written
  kFailed,       // either socket failed, or was closed meanwhile
};

// Both sockets must be in non-blocking mode and live on the executor the
// copy runs on. Nothing is held while `from` has nothing to read: the copy
// buffer is taken when data arrives and given up when it is drained.
boost::asio::awaitable<CopyEnd> bufferedCopy(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to);

#if defined(__linux__)
// As bufferedCopy, but the bytes move socket -> pipe -> socket with
// splice(2) and never pass through user space. The pipe comes from this
// thread's pool while data is in flight. Falls back to bufferedCopy for the
// rest of the direction when no pipe can be had (out of descriptors).
boost::asio::awaitable<CopyEnd> spliceCopy(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to);
#endif

}  // namespace portlark::balancer
