// Winsock's view of a socket's failure (the Linux pair sees failures in its
// own event loop).

#include "forwarding/socket_failure.h"

#include <winsock2.h>

namespace portlark::balancer {
namespace {

// The system's poll reports an error on the socket. Under Wine a reset
// shows only here while received data waits unread, since a read hands out
// that data first.
bool pollReportsError(boost::asio::ip::tcp::socket& socket) {
  WSAPOLLFD entry{};
  entry.fd = socket.native_handle();
  entry.events = POLLRDNORM;
  return ::WSAPoll(&entry, 1, 0) == 1 && (entry.revents & POLLERR) != 0;
}

}  // namespace

bool SocketFailed(boost::asio::ip::tcp::socket& socket) {
  namespace error = boost::asio::error;
  if (pollReportsError(socket)) return true;
  // Windows itself drops unread data at a reset, so a peek sees the reset.
  char byte;
  boost::system::error_code ec;
  socket.receive(boost::asio::buffer(&byte, 1), boost::asio::ip::tcp::socket::message_peek, ec);
  return ec && ec != error::would_block && ec != error::try_again && ec != error::eof && ec != error::interrupted;
}

}  // namespace portlark::balancer
