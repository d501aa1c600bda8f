// POSIX sockets: blocking descriptors, with MSG_DONTWAIT where a call must
// not block.

#include "support/sockets.h"
#include "support/sockets_native.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace portlark::testing {

namespace native {

// SOCK_CLOEXEC is set as the socket is made, which leaves no moment when a child started by
// another thread could inherit it. A failure's -1 is kNoSocket.
NativeSocket Open(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool Connect(NativeSocket s, const sockaddr* addr, size_t len) {
  return ::connect(s, addr, static_cast<socklen_t>(len)) == 0;
}

bool NeverBlock(NativeSocket) { return true; }  // MSG_DONTWAIT on each call

bool BindAndListen(NativeSocket s, const sockaddr* addr, size_t len, int backlog) {
  return ::bind(s, addr, static_cast<socklen_t>(len)) == 0 && ::listen(s, backlog) == 0;
}

// The new descriptor does not take close-on-exec from the listener, so the flag is given again
// here.
NativeSocket Accept(NativeSocket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

// poll reports errors and hang-ups without being asked, so a broken connection counts as ready and
// the send or receive that follows tells what happened.
int Poll(NativeSocket s, bool forWrite, int ms) {
  pollfd p{s, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  return ::poll(&p, 1, ms);
}

long SendNow(NativeSocket s, const char* data, size_t size) {
  // MSG_NOSIGNAL turns a send to a peer that is gone into an EPIPE error; otherwise SIGPIPE would
  // by default end the whole test process.
  ssize_t n = ::send(s, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  // An interrupted call moved nothing, so it is treated like a full buffer: SendAll polls again
  // with the time it has left.
  if (n < 0) return errno == EAGAIN || errno == EINTR ? kWouldBlock : kFailed;
  return static_cast<long>(n);
}

long RecvNow(NativeSocket s, char* data, size_t size) {
  // A 0 is passed on as the end of the stream, which Read reports as kEof.
  ssize_t n = ::recv(s, data, size, MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? kWouldBlock : kFailed;
  return static_cast<long>(n);
}

void ShutdownSend(NativeSocket s) { ::shutdown(s, SHUT_WR); }

void SetResetOnClose(NativeSocket s) {
  // Linger on with a time of 0 makes close() drop unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void Close(NativeSocket s) { ::close(s); }

namespace {

// Takes whatever is not AF_INET for IPv6. Ports are stored in network byte order, hence ntohs.
uint16_t portOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

}  // namespace

uint16_t LocalPort(NativeSocket s) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return portOf(addr);
}

// errno keeps only the latest failure, so ask before another call can overwrite it.
std::string LastError() { return std::strerror(errno); }

}  // namespace native

std::optional<SocketState> StateOf(NativeSocket s) {
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return std::nullopt;
  SocketState state;
  state.localPort = native::portOf(local);
  // Fails on a socket that is not connected, which leaves peerPort at 0.
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) state.peerPort = native::portOf(peer);
  int noDelay = 0;
  socklen_t len = sizeof noDelay;
  if (::getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len) == 0) state.noDelay = noDelay != 0;
  return state;
}

bool WaitReadable(NativeSocket s, std::chrono::milliseconds timeout) {
  return native::Poll(s, /*forWrite=*/false, static_cast<int>(timeout.count())) > 0;
}

long SendSome(NativeSocket s, std::string_view data) {
  // Without MSG_DONTWAIT this waits for room when the socket is a blocking one.
  return static_cast<long>(::send(s, data.data(), data.size(), MSG_NOSIGNAL));
}

void ShutdownBoth(NativeSocket s) { ::shutdown(s, SHUT_RDWR); }

}  // namespace portlark::testing
