// The system calls under sockets.cpp, one file per system: sockets_posix.cpp,
// sockets_windows.cpp. Internal to the test support.
#pragma once

#include "support/handles.h"

#include <cstddef>
#include <string>

struct sockaddr;

namespace portlark::testing::native {

// What a send or receive that must not block did, besides moving bytes.
inline constexpr long kWouldBlock = -2;
inline constexpr long kFailed = -1;

// A TCP socket of `family` (AF_INET, AF_INET6), not inherited by children;
// kNoSocket on failure.
NativeSocket Open(int family);
// Blocking connect; the socket is then ready for SendNow and RecvNow.
bool Connect(NativeSocket s, const sockaddr* addr, size_t len);
bool BindAndListen(NativeSocket s, const sockaddr* addr, size_t len, int backlog);
// The connection waiting on `listener` (after Poll said so), ready for
// SendNow and RecvNow; kNoSocket when there is none.
NativeSocket Accept(NativeSocket listener);
// Lets SendNow and RecvNow on a socket made elsewhere return at once.
bool NeverBlock(NativeSocket s);
// Waits until `s` can be read (or written, with `forWrite`) or has failed:
// >0 ready, 0 time up, <0 failure.
int Poll(NativeSocket s, bool forWrite, int ms);
// Without blocking: bytes moved (0 at the end of the stream, for RecvNow),
// kWouldBlock, or kFailed.
long SendNow(NativeSocket s, const char* data, size_t size);
long RecvNow(NativeSocket s, char* data, size_t size);
void ShutdownSend(NativeSocket s);
// A close that sends a reset instead of an orderly end of stream.
void SetResetOnClose(NativeSocket s);
void Close(NativeSocket s);
// The port `s` is bound to; 0 when it has none.
uint16_t LocalPort(NativeSocket s);
// The system's words for the last failure of a call above.
std::string LastError();

}  // namespace portlark::testing::native
