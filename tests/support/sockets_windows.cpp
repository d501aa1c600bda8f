// Winsock: sockets made non-inheritable, and switched to non-blocking mode
// once connected, since Windows has no per-call MSG_DONTWAIT.

#include "support/sockets.h"
#include "support/sockets_native.h"

// Asio's headers start Winsock (WSAStartup) for every program that
// includes them.
#include <boost/asio/ip/tcp.hpp>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <system_error>

namespace portlark::testing {

namespace native {
namespace {

SOCKET sock(NativeSocket s) { return static_cast<SOCKET>(s); }

// The mode stays with the socket, so switching once serves all later calls; doing it again does no
// harm.
bool nonBlocking(NativeSocket s) {
  u_long on = 1;
  return ::ioctlsocket(sock(s), FIONBIO, &on) == 0;
}

// Winsock takes lengths as int, and a larger size could turn negative in the cast. A size of
// 3,000,000,000 becomes 2,147,483,647; SendAll sends the rest on its next round.
int clamp(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

uint16_t portOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

// Reads the thread's last Winsock error, so it has to follow the failed call directly.
bool wouldBlock() {
  int e = ::WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR;
}

}  // namespace

NativeSocket Open(int family) {
  // The no-inherit flag acts as the socket is made, so a child started meanwhile cannot get the
  // handle.
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<NativeSocket>(s);
}

bool Connect(NativeSocket s, const sockaddr* addr, size_t len) {
  // The order matters: on a non-blocking socket connect returns at once with WSAEWOULDBLOCK, which
  // would count as a failure here. The switch comes after the handshake, and if it fails the whole
  // connect does.
  return ::connect(sock(s), addr, static_cast<int>(len)) == 0 && nonBlocking(s);
}

bool NeverBlock(NativeSocket s) { return nonBlocking(s); }

bool BindAndListen(NativeSocket s, const sockaddr* addr, size_t len, int backlog) {
  return ::bind(sock(s), addr, static_cast<int>(len)) == 0 && ::listen(sock(s), backlog) == 0;
}

// accept takes no flags, so inheritance is turned off and non-blocking mode turned on afterwards.
// The listener itself is left in blocking mode, which is why Listener::Accept polls first.
NativeSocket Accept(NativeSocket listener) {
  SOCKET s = ::accept(sock(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNoSocket;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // A socket left in blocking mode could hold SendNow or RecvNow past a deadline, so it is closed
  // rather than handed out.
  if (!nonBlocking(s)) {
    ::closesocket(s);
    return kNoSocket;
  }
  return static_cast<NativeSocket>(s);
}

int Poll(NativeSocket s, bool forWrite, int ms) {
  WSAPOLLFD p{sock(s), static_cast<SHORT>(forWrite ? POLLOUT : POLLIN), 0};
  return ::WSAPoll(&p, 1, ms);
}

// Returns at once only because Connect, Accept or NeverBlock switched the socket's mode before.
// Windows has no SIGPIPE, so no flag is needed against it.
long SendNow(NativeSocket s, const char* data, size_t size) {
  int n = ::send(sock(s), data, clamp(size), 0);
  if (n == SOCKET_ERROR) return wouldBlock() ? kWouldBlock : kFailed;
  return n;
}

long RecvNow(NativeSocket s, char* data, size_t size) {
  int n = ::recv(sock(s), data, clamp(size), 0);
  // SOCKET_ERROR is -1, the same number as kFailed, so the error code has to be looked at to tell
  // an empty buffer from a broken connection.
  if (n == SOCKET_ERROR) return wouldBlock() ? kWouldBlock : kFailed;
  return n;
}

void ShutdownSend(NativeSocket s) { ::shutdown(sock(s), SD_SEND); }

void SetResetOnClose(NativeSocket s) {
  // Linger on with a time of 0: closesocket then drops unsent data and resets the connection.
  linger l{1, 0};
  ::setsockopt(sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

void Close(NativeSocket s) { ::closesocket(sock(s)); }

uint16_t LocalPort(NativeSocket s) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getsockname(sock(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return portOf(addr);
}

// Winsock's error numbers are Windows system error codes, so the system category has words for
// them.
std::string LastError() { return std::system_category().message(::WSAGetLastError()); }

}  // namespace native

std::optional<SocketState> StateOf(NativeSocket s) {
  sockaddr_storage local{}, peer{};
  int localLen = sizeof local, peerLen = sizeof peer;
  if (::getsockname(native::sock(s), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return std::nullopt;
  SocketState state;
  state.localPort = native::portOf(local);
  // Fails on a socket that is not connected, and peerPort keeps its 0.
  if (::getpeername(native::sock(s), reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) {
    state.peerPort = native::portOf(peer);
  }
  // Zeroed first, so that any bytes the call leaves unwritten cannot make the option look set.
  DWORD noDelay = 0;
  int len = sizeof noDelay;
  if (::getsockopt(native::sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay), &len) == 0) {
    state.noDelay = noDelay != 0;
  }
  return state;
}

bool WaitReadable(NativeSocket s, std::chrono::milliseconds timeout) {
  return native::Poll(s, /*forWrite=*/false, static_cast<int>(timeout.count())) > 0;
}

long SendSome(NativeSocket s, std::string_view data) {
  // Waits for room only if the socket is in blocking mode; on a non-blocking one a full buffer
  // gives -1 like any other failure.
  int n = ::send(native::sock(s), data.data(), native::clamp(data.size()), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void ShutdownBoth(NativeSocket s) { ::shutdown(native::sock(s), SD_BOTH); }

}  // namespace portlark::testing
