// The deadlines and loops of the test sockets, the same on every system.
#include "support/sockets.h"

#include "support/sockets_native.h"
#include "util/listen_all.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>

namespace portlark::testing {
namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

// Never negative, because poll takes a negative timeout as no timeout at all. Part of a
// millisecond is cut off: with 0.9 ms left this gives 0, and the poll only looks without waiting.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// `host` is an IPv4 or IPv6 literal.
tcp::endpoint endpointOf(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  EXPECT_FALSE(ec) << "not an address: " << host;
  return tcp::endpoint(address, port);
}

int familyOf(const std::string& host) { return host.find(':') == std::string::npos ? AF_INET : AF_INET6; }

}  // namespace

const char* EndName(End e) {
  switch (e) {
    case End::kEof: return "eof";
    case End::kReset: return "reset";
    case End::kTimeout: return "timeout";
  }
  return "?";
}

// The source is left with kNoSocket, so its destructor does not close the socket that moved here.
Conn::Conn(Conn&& o) noexcept : s_(std::exchange(o.s_, kNoSocket)) {}

Conn& Conn::operator=(Conn&& o) noexcept {
  // Without this check a move onto itself would close the very socket it is to keep.
  if (this != &o) {
    Close();
    s_ = std::exchange(o.s_, kNoSocket);
  }
  return *this;
}

Conn Conn::Dial(uint16_t port, const std::string& host) {
  Conn c = Unconnected(host);
  // When the connect fails, c still owns the open socket and its destructor closes it.
  if (!c.valid() || !c.ConnectTo(port, host)) return {};
  return c;
}

Conn Conn::Unconnected(const std::string& host) { return Conn(native::Open(familyOf(host))); }

bool Conn::ConnectTo(uint16_t port, const std::string& host) {
  tcp::endpoint ep = endpointOf(host, port);
  return native::Connect(s_, ep.data(), ep.size());
}

long SendSomeWithin(NativeSocket s, std::string_view data, std::chrono::milliseconds wait) {
  // The socket may come from elsewhere and still be in blocking mode, where on Windows SendNow
  // could wait past the limit.
  if (!native::NeverBlock(s)) return -1;
  int ready = native::Poll(s, /*forWrite=*/true, static_cast<int>(wait.count()));
  if (ready <= 0) return ready;
  long n = native::SendNow(s, data.data(), data.size());
  // Ready a moment ago but full now counts as no room in time: kWouldBlock (-2) becomes 0, so that
  // a negative result means failure alone.
  return n == native::kWouldBlock ? 0 : n;
}

bool Conn::SendAll(std::string_view data, std::chrono::milliseconds timeout) {
  // One deadline covers the whole transfer, not each send: with 10 s given and 4 s gone, the next
  // poll waits 6 s at most.
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    if (native::Poll(s_, /*forWrite=*/true, msLeft(deadline)) <= 0) return false;
    long n = native::SendNow(s_, data.data(), data.size());
    // Has to come before the test for n <= 0, since kWouldBlock is negative too and would pass for
    // a failed connection.
    if (n == native::kWouldBlock) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Conn::Read(size_t want, End* how, std::chrono::milliseconds timeout) {
  std::string out;
  // Stays as it is when the loop ends by reaching `want`, by the deadline or by a failed poll;
  // only a receive changes it.
  End end = End::kTimeout;
  auto deadline = Clock::now() + timeout;
  char buf[64 * 1024];
  while (out.size() < want) {
    if (native::Poll(s_, /*forWrite=*/false, msLeft(deadline)) <= 0) break;
    // Asks for no more than is missing, so later bytes stay in the socket for the next Read: with
    // `want` 100 and 60 in, this takes 40 at most.
    long n = native::RecvNow(s_, buf, std::min(sizeof buf, want - out.size()));
    if (n == native::kWouldBlock) continue;
    if (n == 0) {
      end = End::kEof;
      break;
    }
    if (n < 0) {
      end = End::kReset;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  if (how) *how = end;
  return out;
}

// A kTimeout is never a reset. After kEof it sends one probe byte, which a peer that still reads
// will receive. Ask before ShutdownWrite(), after which the send fails whatever the peer did.
bool Conn::EndedByReset(End how) {
  if (how != End::kEof) return how == End::kReset;
  return native::SendNow(s_, "?", 1) == native::kFailed;
}

void Conn::ShutdownWrite() { native::ShutdownSend(s_); }

void Conn::Close() {
  if (s_ != kNoSocket) native::Close(s_);
  s_ = kNoSocket;
}

void Conn::Reset() {
  // The option has to be set while the socket is open, as it decides what the close does.
  native::SetResetOnClose(s_);
  Close();
}

Listener::Listener(const std::string& host, int backlog) : host_(host) {
  s_ = native::Open(familyOf(host));
  tcp::endpoint ep = endpointOf(host, 0);
  if (s_ == kNoSocket || !native::BindAndListen(s_, ep.data(), ep.size(), backlog)) {
    ADD_FAILURE() << "listen on " << host << ": " << native::LastError();
  }
  // The bind asked for port 0, so the number the system picked can be read only now.
  port_ = native::LocalPort(s_);
}

Listener::~Listener() {
  if (s_ != kNoSocket) native::Close(s_);
}

Conn Listener::Accept(std::chrono::milliseconds timeout) {
  if (native::Poll(s_, /*forWrite=*/false, static_cast<int>(timeout.count())) <= 0) return {};
  return Conn(native::Accept(s_));
}

uint16_t FreePortOutsideEphemeralRange() {
  constexpr uint16_t kLow = 20000, kHigh = 32767;
  std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> pick(kLow, kHigh);
  boost::asio::io_context ioc;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<uint16_t>(pick(gen));
    tcp::acceptor acceptor(ioc);
    // The acceptor closes at the end of each attempt, so the port is held only while it is checked
    // and is free for the caller on return.
    if (util::ListenAllAddresses(acceptor, port).ok()) return port;
  }
  ADD_FAILURE() << "no free port in " << kLow << "-" << kHigh;
  return 0;
}

}  // namespace portlark::testing
