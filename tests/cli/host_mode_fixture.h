// Shared by the host-mode tests: TCP backends on loopback, a client that
// reads what the program forwards, the program started in host mode, and
// its log lines.
#pragma once

#include "support/process.h"
#include "support/sockets.h"
#include "support/tcp_listeners.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <filesystem>
#endif

namespace portlark::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr int kUpdatePort = 9923;
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The texts of the log lines, each checked for its time stamp.
inline std::vector<std::string> logTexts(const std::string& err) {
  static const std::regex kStamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::vector<std::string> texts;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, kStamp)) {
      texts.push_back(m.suffix().str());
    } else {
      texts.push_back("<no time stamp> " + line);
    }
  }
  return texts;
}

inline size_t countLines(const std::string& err, const std::string& text) {
  auto texts = logTexts(err);
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

// True once something listens on TCP `port` (Linux: in this network
// namespace). Probing with connections would use up round-robin turns.
inline bool waitListening(int64_t port, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (ListensOn(port)) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Whether `socket` has something to read (or its end) within `timeout`.
inline bool readableWithin(tcp::socket& socket, std::chrono::milliseconds timeout) {
  return WaitReadable(static_cast<NativeSocket>(socket.native_handle()), timeout);
}

// A loopback TCP server for the program to forward to.
class Backend {
 public:
  enum class Mode {
    kGreet,           // writes its name and ends its side
    kReplyAfterEnd,   // reads until the client ends its side, then answers
    kEcho,            // sends back what it reads, and ends its side after the client's
  };

  Backend(std::string name, Mode mode = Mode::kGreet, std::string reply = {}, const char* address = "127.0.0.1")
      : name_(std::move(name)), mode_(mode), reply_(std::move(reply)),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address(address), 0)) {
    asio::co_spawn(ioc_, acceptLoop(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Backend() {
    ioc_.stop();
    thread_.join();
  }

  int64_t Port() const { return acceptor_.local_endpoint().port(); }
  // The endpoint argument that names it: "127.0.0.1:<port>", "[::1]:<port>".
  std::string Arg() const {
    auto address = acceptor_.local_endpoint().address();
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(Port());
  }
  // What the last client sent before ending its side (kReplyAfterEnd).
  std::string Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(ioc_, serve(std::move(socket)), [](std::exception_ptr) {});
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    boost::system::error_code ignored;
    if (mode_ == Mode::kEcho) {
      std::vector<char> chunk(64 * 1024);
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
        if (ec) break;
        auto [writeEc, written] = co_await asio::async_write(socket, asio::buffer(chunk.data(), n), kNoThrow);
        if (writeEc) break;
      }
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      socket.close(ignored);
      co_return;
    }
    if (mode_ == Mode::kGreet) {
      co_await asio::async_write(socket, asio::buffer(name_), kNoThrow);
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    std::string in;
    auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(in), kNoThrow);
    if (mode_ == Mode::kReplyAfterEnd && ec == asio::error::eof) {
      {
        std::lock_guard lock(mu_);
        received_ = in;
      }
      co_await asio::async_write(socket, asio::buffer(reply_), kNoThrow);
      // Its end is sent before the close: under Wine a socket closed just
      // after a large write sent no end to its peer.
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    socket.close(ignored);
  }

  const std::string name_;
  const Mode mode_;
  const std::string reply_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string received_;
};

// Connects to `port`, sends `request` (then ends the sending side when
// `halfClose`), and reads until the other side ends. nullopt when the
// connection fails or stalls.
inline std::optional<std::string> talk(int64_t port, const std::string& request = {}, bool halfClose = false) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return std::nullopt;
  if (!request.empty()) asio::write(socket, asio::buffer(request), ec);
  if (ec) return std::nullopt;
  if (halfClose) socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string got;
  for (;;) {
    if (!readableWithin(socket, 10s)) return std::nullopt;
    char chunk[65536];
    size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return got;
    if (ec) return std::nullopt;
    got.append(chunk, n);
  }
}

// Which backend the next connection reaches: its name, or "" when the
// connection is closed without a byte.
inline std::string nextBackend(int64_t port) { return talk(port).value_or("<no answer>"); }

class HostMode : public ::testing::Test {
 protected:
  void SetUp() override {
    UsePrivateNetwork();  // 9923 is fixed: each test gets a loopback of its own
    // Not a port the system picked: the test's backends, which listen on
    // port 0, could be given it before the program listens there.
    port_ = FreePortOutsideEphemeralRange();
    ASSERT_NE(port_, 0);
  }

  // Runs host mode on port_ and waits until it forwards and takes updates.
  // `wrapper` runs the program (prlimit, unshare ... with its arguments),
  // which keeps its process id; `env` ("K=V") is added to its environment.
  std::unique_ptr<ChildProcess> run(std::vector<std::string> args, bool waitForUpdates = true,
                                    std::vector<std::string> wrapper = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = std::move(wrapper);
    argv.insert(argv.end(), {kProgram, "--host"});
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<ChildProcess>(argv, std::move(env));
    EXPECT_TRUE(p->WaitForStdout("Forwarding")) << p->Stderr();
    EXPECT_TRUE(waitListening(port_)) << p->Stdout() << p->Stderr();
    if (waitForUpdates) {
      EXPECT_TRUE(waitListening(kUpdatePort)) << p->Stderr();
    }
    return p;
  }

  std::string port() const { return std::to_string(port_); }

  int64_t port_ = 0;
};

inline tcp::socket connectTo(asio::io_context& ioc, int64_t port) {
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  EXPECT_FALSE(ec) << ec.message();
  return socket;
}

// Polls `check` for up to 10 s.
template <class Check>
bool eventually(Check check) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

#if !defined(_WIN32)
struct Descriptors {
  int all = 0;
  int sockets = 0;
  int pipes = 0;
};

// The descriptors process `pid` holds, from /proc/<pid>/fd (Linux).
inline Descriptors openDescriptors(pid_t pid) {
  Descriptors d;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    d.all++;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:", 0) == 0) d.sockets++;
    if (target.rfind("pipe:", 0) == 0) d.pipes++;
  }
  return d;
}
#endif

}  // namespace portlark::testing
