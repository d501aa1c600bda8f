// Loopback helpers for the balancer's tests: blocking sockets with
// deadlines to play client and endpoint, a running balancer, a log capture
// and descriptor counts.
#pragma once

#include "balancer/balancer.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace portlark::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kIoTimeout = 10s;

// How a read ended.
enum class End { kEof, kReset, kTimeout };

inline const char* EndName(End e) {
  switch (e) {
    case End::kEof: return "eof";
    case End::kReset: return "reset";
    case End::kTimeout: return "timeout";
  }
  return "?";
}

inline int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// One end of a TCP connection, driven synchronously with deadlines.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Conn() { Close(); }

  // A connection to `host`:`port` (an IPv4 or IPv6 literal); invalid when
  // refused.
  static Conn Dial(uint16_t port, const std::string& host = "127.0.0.1") {
    Conn c = Unconnected(host);
    if (!c.valid() || !c.ConnectTo(port, host)) return {};
    return c;
  }
  // A socket of the right family, not yet connected.
  static Conn Unconnected(const std::string& host = "127.0.0.1") {
    return Conn(::socket(host.find(':') == std::string::npos ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  bool ConnectTo(uint16_t port, const std::string& host = "127.0.0.1") {
    sockaddr_storage addr{};
    socklen_t len = fillAddress(host, port, addr);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool SendAll(std::string_view data, std::chrono::milliseconds timeout = kIoTimeout) {
    auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads what arrives until `want` bytes are in, the stream ends, or the
  // deadline passes; `how` tells which end came (kTimeout when `want` was
  // reached first).
  std::string Read(size_t want, End* how = nullptr, std::chrono::milliseconds timeout = kIoTimeout) {
    std::string out;
    End end = End::kTimeout;
    auto deadline = Clock::now() + timeout;
    char buf[64 * 1024];
    while (out.size() < want) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.size()), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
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
  std::string ReadToEnd(End* how, std::chrono::milliseconds timeout = kIoTimeout) {
    return Read(std::string::npos, how, timeout);
  }
  // Discards whatever arrives and tells how the stream ended.
  End WaitEnd(std::chrono::milliseconds timeout = kIoTimeout) {
    End how;
    ReadToEnd(&how, timeout);
    return how;
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly end of stream.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  static socklen_t fillAddress(const std::string& host, uint16_t port, sockaddr_storage& addr) {
    if (host.find(':') == std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    return sizeof *a;
  }

 private:
  int fd_ = -1;
};

// A listening socket on a loopback address and a port the system picks,
// playing an endpoint.
class TestListener {
 public:
  explicit TestListener(const std::string& host = "127.0.0.1", int backlog = 4096) : host_(host) {
    fd_ = ::socket(host.find(':') == std::string::npos ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t len = Conn::fillAddress(host, 0, addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, backlog) != 0) {
      ADD_FAILURE() << "listen on " << host << ": " << std::strerror(errno);
    }
    len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
  ~TestListener() { ::close(fd_); }
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  uint16_t Port() const { return port_; }
  const std::string& Host() const { return host_; }
  // The endpoint that dials this listener.
  balancer::Endpoint Endpoint(std::string id) const { return {std::move(id), host_, port_}; }

  // The next connection, or an invalid one when none comes in time.
  Conn Accept(std::chrono::milliseconds timeout = kIoTimeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    return Conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  std::string host_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Collects log lines, without their time stamps, while it lives.
class LogCapture {
 public:
  LogCapture() {
    util::SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // "YYYY/MM/DD HH:MM:SS " and the final newline are the logger's.
      std::string text(line.substr(line.size() >= 20 ? 20 : 0));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      lines_.push_back(std::move(text));
    });
  }
  ~LogCapture() { util::SetLogSinkForTesting({}); }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(const std::function<bool(const std::string&)>& match) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += match(l) ? 1 : 0;
    return n;
  }
  size_t CountExact(const std::string& text) const {
    return Count([&](const std::string& l) { return l == text; });
  }
  // Waits until `n` lines match; false on timeout.
  bool WaitFor(const std::function<bool(const std::string&)>& match, size_t n = 1,
               std::chrono::milliseconds timeout = kIoTimeout) const {
    auto deadline = Clock::now() + timeout;
    while (Count(match) < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool WaitForExact(const std::string& text, size_t n = 1, std::chrono::milliseconds timeout = kIoTimeout) const {
    return WaitFor([&](const std::string& l) { return l == text; }, n, timeout);
  }
  std::string Dump() const {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A balancer whose Start runs on a thread of its own.
class RunningBalancer {
 public:
  explicit RunningBalancer(balancer::Endpoints endpoints, const std::string& policy = "random", int64_t port = 0)
      : balancer_(balancer::Balancer::New(port, std::move(endpoints), policy)) {
    thread_ = std::thread([this] {
      result_ = balancer_->Start(stop_.get_token());
      done_.store(true);
    });
    auto deadline = Clock::now() + kIoTimeout;
    while (balancer_->ListeningPort() == 0 && !done_.load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  ~RunningBalancer() { static_cast<void>(Stop()); }
  RunningBalancer(const RunningBalancer&) = delete;
  RunningBalancer& operator=(const RunningBalancer&) = delete;

  balancer::Balancer* operator->() { return balancer_.get(); }
  uint16_t Port() const { return static_cast<uint16_t>(balancer_->ListeningPort()); }
  bool Listening() const { return balancer_->ListeningPort() != 0; }
  bool Done() const { return done_.load(); }

  // Requests the stop and waits for Start to return; its result.
  util::Status Stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::unique_ptr<balancer::Balancer> balancer_;
  std::stop_source stop_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  util::Status result_;
};

// Open descriptors of this process whose target starts with `kind`
// ("socket:", "pipe:").
inline int CountOpenFds(std::string_view kind) {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(path.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string_view(target, static_cast<size_t>(len)).starts_with(kind)) ++n;
  }
  ::closedir(dir);
  return n;
}

// Polls `pred` until it holds or the time is up; its last value.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kIoTimeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace portlark::testing
