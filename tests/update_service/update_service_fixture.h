// What the update service's tests share: an HTTP client that hands back
// each answer's raw bytes, the fixed answers, a log capture, and a service on
// a port of its own.
#pragma once

#include "update_service/update_service.h"

#include "balancer/balancer.h"
#include "support/sockets.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace portlark::balancer {

// Readable lists in failure messages; internal so that it cannot clash with
// another test file's printer.
[[maybe_unused]] static void PrintTo(const Endpoints& list, std::ostream* os) {
  *os << "[";
  for (const auto& ep : list) *os << " " << ep.String();
  *os << " ]";
}

namespace updatetest {

namespace asio = boost::asio;
using asio::ip::tcp;
// The fixture below takes the class's own name.
using Service = portlark::balancer::UpdateService;

// The answers, with the Date line taken out (see withoutDate).
inline const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
inline const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Length: 12\r\n"
    "\r\n"
    "Bad Request\n";

// Removes the Date line of an answer after checking its form, so that the
// rest can be compared byte for byte.
inline std::string withoutDate(const std::string& answer) {
  static const std::regex kDate(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  std::smatch m;
  if (!std::regex_search(answer, m, kDate)) return answer + "<no Date line>";
  return m.prefix().str() + "\r\n" + m.suffix().str();
}

inline std::string request(const std::string& method, const std::string& body, const std::string& extraHeaders = "") {
  return method + " / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string post(const std::string& body) { return request("POST", body); }

// The body of an update that adds a dialable endpoint with this id.
inline std::string addition(const std::string& id) {
  return R"({"Endpoint":{"Id":")" + id + R"(","Ip":"10.0.0.9","Port":80}})";
}

// A blocking HTTP client connection over loopback that hands back each
// answer's raw bytes. Reads give up after five seconds, so a server that
// stalls fails the test instead of hanging it.
class Client {
 public:
  // Connects at once, or with `connectNow` false only opens the socket, so
  // that Connect() needs no new file descriptor.
  explicit Client(int64_t port, bool connectNow = true) : socket_(ioc_), port_(port) {
    boost::system::error_code ec;
    socket_.open(tcp::v4(), ec);
    if (!ec && connectNow) Connect();
  }
  void Connect() {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
    connected_ = !ec;
  }
  bool Connected() const { return connected_; }
  testing::NativeSocket Fd() { return socket_.native_handle(); }
  // A small receive buffer fills up after a few answers.
  void SetReceiveBuffer(int bytes) {
    boost::system::error_code ec;
    socket_.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  void Send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  // One answer: the header up to its blank line, then Content-Length bytes
  // of body (none for HEAD). Empty when the connection ends first, or when
  // nothing comes for five seconds.
  std::string Receive(bool head = false) {
    size_t headerEnd;
    while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return {};
    }
    headerEnd += 4;
    size_t length = 0;
    static const std::regex kLength("\r\nContent-Length: ([0-9]+)\r\n", std::regex::icase);
    std::smatch m;
    std::string header = pending_.substr(0, headerEnd);
    if (!head && std::regex_search(header, m, kLength)) length = std::stoul(m[1].str());
    while (pending_.size() < headerEnd + length) {
      if (!readMore()) return {};
    }
    std::string answer = pending_.substr(0, headerEnd + length);
    pending_.erase(0, headerEnd + length);
    return answer;
  }

  std::string Exchange(const std::string& bytes) {
    Send(bytes);
    return Receive();
  }

  // True when the server has closed its side (nothing more to read).
  bool ClosedByServer() { return pending_.empty() && !readMore() && eof_; }

 private:
  // Appends what arrives within the time limit; false at the end of the
  // stream, on failure, or when nothing came.
  bool readMore() {
    if (!testing::WaitReadable(socket_.native_handle(), std::chrono::seconds(5))) return false;
    char chunk[4096];
    boost::system::error_code ec;
    size_t n = socket_.read_some(asio::buffer(chunk), ec);
    eof_ = ec == asio::error::eof || ec == asio::error::connection_reset;
    if (ec) return false;
    pending_.append(chunk, n);
    return true;
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  int64_t port_;
  std::string pending_;
  bool connected_ = false;
  bool eof_ = false;
};

inline Endpoints list(std::vector<Endpoint> items) { return Endpoints(std::move(items)); }

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    util::SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { util::SetLogSinkForTesting({}); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The port `service` listens on once it does, or 0 when it has ended
// (`ended`) or five seconds have passed.
inline int64_t waitForPort(const Service& service, const std::atomic<bool>& ended) {
  for (int i = 0; i < 500 && service.ListeningPort() == 0 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return service.ListeningPort();
}

inline const std::string kMethodNotAllowed =
    "HTTP/1.1 405 Method Not Allowed\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Allow: GET, HEAD\r\n"
    "Content-Length: 19\r\n"
    "\r\n"
    "Method Not Allowed\n";

// A service with its default deadlines and cap on a port the system picks,
// serving a balancer whose list starts as a, b.
class UpdateService : public ::testing::Test {
 protected:
  void SetUp() override {
    balancer_ = Balancer::New(0, list({{"a", "10.0.0.1", 81}, {"b", "10.0.0.2", 82}}), "round_robin");
    service_ = std::make_unique<Service>(balancer_->Updates());
    server_ = std::jthread([this](std::stop_token stop) {
      status_ = service_->Run(0, stop);
      ended_ = true;
    });
    port_ = waitForPort(*service_, ended_);
    ASSERT_NE(port_, 0) << "the update service did not listen: "
                        << (ended_ && !status_.ok() ? status_.error().Message() : "no port within five seconds");
  }

  void TearDown() override {
    server_.request_stop();
    server_.join();
    EXPECT_TRUE(status_.ok()) << status_.error().Message();
    service_.reset();
    balancer_.reset();
  }

  int64_t port_ = 0;
  std::unique_ptr<Balancer> balancer_;
  std::unique_ptr<Service> service_;
  std::jthread server_;
  std::atomic<bool> ended_{false};
  util::Status status_;
};

// A service with an optional token on a port the system picks, serving a
// balancer whose list starts as a, b.
class ServedBalancer {
 public:
  explicit ServedBalancer(std::optional<std::string> token) {
    balancer_ = Balancer::New(0, list({{"a", "10.0.0.1", 81}, {"b", "10.0.0.2", 82}}), "round_robin");
    service_ = std::make_unique<Service>(balancer_->Updates(), Service::Limits{}, std::move(token));
    server_ = std::jthread([this](std::stop_token stop) {
      status_ = service_->Run(0, stop);
      ended_ = true;
    });
    port_ = waitForPort(*service_, ended_);
  }
  ~ServedBalancer() {
    server_.request_stop();
    server_.join();
    EXPECT_TRUE(status_.ok()) << status_.error().Message();
  }

  int64_t Port() const { return port_; }
  Balancer& Pool() { return *balancer_; }
  Service& Server() { return *service_; }

 private:
  int64_t port_ = 0;
  std::unique_ptr<Balancer> balancer_;
  std::unique_ptr<Service> service_;
  std::jthread server_;
  std::atomic<bool> ended_{false};
  util::Status status_;
};

inline std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

inline std::string bodyOf(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

inline std::string requestTo(const std::string& method, const std::string& target, const std::string& body,
                      const std::string& extraHeaders = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace updatetest
}  // namespace portlark::balancer
