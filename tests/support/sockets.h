// Blocking TCP sockets with deadlines, for tests that play a client or an
// endpoint of the program over loopback. Every wait gives up at its deadline,
// so a program that stalls fails the test instead of hanging it.
// sockets.cpp on top of sockets_posix.cpp / sockets_windows.cpp.
#pragma once

#include "support/handles.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portlark::testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kIoTimeout = 10s;
inline constexpr NativeSocket kNoSocket = static_cast<NativeSocket>(-1);

// How a read ended.
enum class End { kEof, kReset, kTimeout };
const char* EndName(End e);

// One end of a TCP connection. Sockets are not inherited by child processes.
class Conn {
 public:
  Conn() = default;
  explicit Conn(NativeSocket s) : s_(s) {}
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  ~Conn() { Close(); }

  // A connection to `host`:`port` (an IPv4 or IPv6 literal); invalid when
  // refused.
  static Conn Dial(uint16_t port, const std::string& host = "127.0.0.1");
  // A socket of `host`'s family, not yet connected.
  static Conn Unconnected(const std::string& host = "127.0.0.1");
  // Connects an Unconnected socket, blocking until the handshake ends.
  bool ConnectTo(uint16_t port, const std::string& host = "127.0.0.1");

  bool valid() const { return s_ != kNoSocket; }
  NativeSocket fd() const { return s_; }

  // Sends all of `data`; false when the connection fails or the deadline
  // passes first.
  bool SendAll(std::string_view data, std::chrono::milliseconds timeout = kIoTimeout);
  // Reads what arrives until `want` bytes are in, the stream ends, or the
  // deadline passes; `how` tells which end came (kTimeout when `want` was
  // reached first).
  std::string Read(size_t want, End* how = nullptr, std::chrono::milliseconds timeout = kIoTimeout);
  std::string ReadToEnd(End* how, std::chrono::milliseconds timeout = kIoTimeout) {
    return Read(std::string::npos, how, timeout);
  }
  // Discards whatever arrives and tells how the stream ended.
  End WaitEnd(std::chrono::milliseconds timeout = kIoTimeout) {
    End how;
    ReadToEnd(&how, timeout);
    return how;
  }

  // After a read ended with `how`: whether the peer reset the connection
  // rather than ending its stream. Wine reports a reset to a read as a
  // plain end, but a send after a reset fails at once, where the first
  // after an orderly end still goes out.
  bool EndedByReset(End how);

  void ShutdownWrite();
  void Close();
  // Closes with a reset instead of an orderly end of stream.
  void Reset();

 private:
  NativeSocket s_ = kNoSocket;
};

// A TCP port free on every local address just now, drawn from 20000-32767:
// below the range the system hands out for port 0 (32768 and up on Linux,
// and so under Wine; 49152 and up on Windows). A test that picks the
// program's port this way keeps it from its own listeners on port 0 until
// the program listens there; a port picked by binding 0 and letting go may
// be handed to the next such listener.
uint16_t FreePortOutsideEphemeralRange();

// A listening socket on a loopback address and a port the system picks.
class Listener {
 public:
  explicit Listener(const std::string& host = "127.0.0.1", int backlog = 4096);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return port_; }
  const std::string& Host() const { return host_; }
  // The next connection, or an invalid one when none comes in time.
  Conn Accept(std::chrono::milliseconds timeout = kIoTimeout);

 private:
  std::string host_;
  NativeSocket s_ = kNoSocket;
  uint16_t port_ = 0;
};

// What a connected TCP socket of this process says of itself; nullopt when
// `s` is none.
struct SocketState {
  uint16_t localPort = 0;
  uint16_t peerPort = 0;  // 0 when not connected
  std::optional<bool> noDelay;  // nullopt when the option cannot be read
};
std::optional<SocketState> StateOf(NativeSocket s);

// For sockets made elsewhere (Asio's, say): waits until `s` has something
// to read or has ended; false when the time is up first.
bool WaitReadable(NativeSocket s, std::chrono::milliseconds timeout);
// One blocking send on `s` (no SIGPIPE): the bytes sent, or -1 when it
// fails.
long SendSome(NativeSocket s, std::string_view data);
// One send on `s` that waits no longer than `wait` for room: the bytes sent,
// 0 when none came in time, or -1 when it fails. For a sender that must end
// when told to, whatever the peer does. On Windows it leaves `s` in
// non-blocking mode, which Asio's blocking calls on it cope with.
long SendSomeWithin(NativeSocket s, std::string_view data, std::chrono::milliseconds wait);
// Shuts down both directions of `s`. On Linux that ends a send blocked on
// it; Wine holds the shutdown back until such a send is done, which may be
// never (a sender that must end uses SendSomeWithin).
void ShutdownBoth(NativeSocket s);

}  // namespace portlark::testing
