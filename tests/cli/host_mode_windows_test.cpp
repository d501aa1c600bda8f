// Host mode end to end on loopback, as a Windows user runs it: the program
// under test is portlark.exe, started as a child process.
#include "support/process.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace portlark::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr unsigned short kUpdatePort = 9923;

// A backend on a port of its own: to each connection it first sends its
// name and a line feed, then echoes what it reads until the client ends.
class Backend {
 public:
  explicit Backend(std::string name) : name_(std::move(name)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        std::thread([s = std::move(s), this]() mutable {
          error_code ec;
          asio::write(s, asio::buffer(name_ + "\n"), ec);
          char buf[64 * 1024];
          while (!ec) {
            size_t n = s.read_some(asio::buffer(buf), ec);
            if (n) asio::write(s, asio::buffer(buf, n), ec);
          }
          s.shutdown(tcp::socket::shutdown_send, ec);
        }).detach();
      }
    });
  }
  ~Backend() {
    stopping_ = true;
    tcp::socket wake(io_);
    error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

 private:
  std::string name_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::optional<tcp::socket> dial(asio::io_context& io, unsigned short port) {
  for (int i = 0; i < 200; ++i) {
    tcp::socket s(io);
    error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::nullopt;
}

// The first line a connection through the program gets: the backend's name.
std::string whoAnswers(unsigned short port) {
  asio::io_context io;
  auto s = dial(io, port);
  if (!s) return "<no connection>";
  std::string line;
  char c;
  error_code ec;
  while (line.size() < 64 && asio::read(*s, asio::buffer(&c, 1), ec) == 1 && c != '\n') line += c;
  return ec ? "<" + ec.message() + ">" : line;
}

// Sends `request` to the update port and reads the answer to its end.
std::string ask(const std::string& request) {
  asio::io_context io;
  auto s = dial(io, kUpdatePort);
  if (!s) return "<no connection>";
  error_code ec;
  asio::write(*s, asio::buffer(request), ec);
  std::string answer;
  char buf[4096];
  while (!ec) {
    size_t n = s->read_some(asio::buffer(buf), ec);
    answer.append(buf, n);
  }
  static const std::regex kDate("\r\nDate: [^\r]*\r\n");
  return std::regex_replace(answer, kDate, "\r\n");
}

std::string post(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string endpoint(const std::string& id, unsigned short port, bool remove) {
  return R"({"Endpoint":{"Id":")" + id + R"(","Ip":"127.0.0.1","Port":)" + std::to_string(port) + R"(},"Remove":)" +
         (remove ? "true" : "false") + "}";
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

class HostModeWindows : public ::testing::Test {
 protected:
  void SetUp() override { UsePrivateNetwork(); }  // 9923 is fixed: one test at a time

  std::unique_ptr<ChildProcess> run(std::vector<std::string> args) {
    std::vector<std::string> argv{kProgram, "--host"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<ChildProcess>(argv);
    EXPECT_TRUE(p->WaitForStdout("Forwarding")) << p->Stdout() << p->Stderr();
    return p;
  }

  unsigned short freePort() {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }
};

TEST_F(HostModeWindows, RoundRobinOverTwoBackendsAndLiveUpdates) {
  Backend one("one"), two("two"), three("three");
  const unsigned short port = freePort();
  auto p = run({"--policy", "round_robin", std::to_string(port), "127.0.0.1:" + std::to_string(one.Port()) + ":one",
                "127.0.0.1:" + std::to_string(two.Port()) + ":two"});
  EXPECT_EQ(p->Stdout(), "Forwarding " + std::to_string(port) + " to 127.0.0.1:" + std::to_string(one.Port()) +
                             ", 127.0.0.1:" + std::to_string(two.Port()) + "\n");

  std::map<std::string, int> reached;
  for (int i = 0; i < 6; ++i) ++reached[whoAnswers(port)];
  EXPECT_EQ(reached, (std::map<std::string, int>{{"one", 3}, {"two", 3}}));

  // A POST replaces "two" by the third backend, then removes "one".
  EXPECT_EQ(ask(post(endpoint("two", three.Port(), false))), kOk);
  reached.clear();
  for (int i = 0; i < 4; ++i) ++reached[whoAnswers(port)];
  EXPECT_EQ(reached, (std::map<std::string, int>{{"one", 2}, {"three", 2}}));
  EXPECT_EQ(ask(post(endpoint("one", one.Port(), true))), kOk);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(whoAnswers(port), "three");
  EXPECT_TRUE(p->Running()) << p->Stderr();
}

// Bytes go through unchanged both ways: 8 MiB of random data echoed back
// compare equal, checked by a checksum of each side.
TEST_F(HostModeWindows, LargeTransferArrivesUnchanged) {
  Backend echo("echo");
  const unsigned short port = freePort();
  auto p = run({std::to_string(port), "127.0.0.1:" + std::to_string(echo.Port())});
  std::string data(8 << 20, '\0');
  std::mt19937_64 draw(42);
  for (auto& c : data) c = static_cast<char>(draw());
  auto checksum = [](const std::string& s) {
    uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
  };

  asio::io_context io;
  auto s = dial(io, port);
  ASSERT_TRUE(s);
  std::string got;
  std::thread writer([&] {
    error_code ec;
    asio::write(*s, asio::buffer(data), ec);
    s->shutdown(tcp::socket::shutdown_send, ec);
  });
  char buf[64 * 1024];
  error_code ec;
  while (!ec) {
    size_t n = s->read_some(asio::buffer(buf), ec);
    got.append(buf, n);
  }
  writer.join();
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  ASSERT_EQ(got.substr(0, 5), "echo\n");
  got.erase(0, 5);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(checksum(got), checksum(data));
}

// The update service's refusal, byte for byte (its Date line aside).
TEST_F(HostModeWindows, BadUpdateIsAnsweredWith400) {
  const unsigned short port = freePort();
  auto p = run({"--remote-client", std::to_string(port)});
  const std::string kBadRequest =
      "HTTP/1.1 400 Bad Request\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Length: 12\r\n"
      "Connection: close\r\n"
      "\r\n"
      "Bad Request\n";
  EXPECT_EQ(ask(post("not json")), kBadRequest);
  EXPECT_EQ(ask("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), kBadRequest);
}

}  // namespace
}  // namespace portlark::testing
