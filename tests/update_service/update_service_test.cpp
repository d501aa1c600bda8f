#include "update_service/update_service.h"

#include "balancer/balancer.h"
#include "support/handles.h"
#include "support/int_limits.h"
#include "support/sockets.h"
#include "update_service/message.h"
#include "update_service_fixture.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#if !defined(_WIN32)
#include <boost/asio/local/connect_pair.hpp>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace portlark::balancer::updatetest {
namespace {

// One keep-alive connection carries every step, and each step sees the
// list that the steps before it left.
TEST_F(UpdateService, PostsChangeTheListInOrder) {
  struct Step {
    std::string name;
    std::string body;
    Endpoints want;
    std::string answer = kOk;
  };
  const Endpoint a{"a", "10.0.0.1", 81}, b{"b", "10.0.0.2", 82};
  const Step steps[] = {
      {"add at the end", R"({"Endpoint":{"Id":"c","Ip":"10.0.0.3","Port":83},"Remove":false})",
       list({a, b, {"c", "10.0.0.3", 83}})},
      {"replace in place", R"({"Endpoint":{"Id":"a","Ip":"10.9.9.9","Port":99},"Remove":false})",
       list({{"a", "10.9.9.9", 99}, b, {"c", "10.0.0.3", 83}})},
      {"remove", R"({"Endpoint":{"Id":"b"},"Remove":true})", list({{"a", "10.9.9.9", 99}, {"c", "10.0.0.3", 83}})},
      {"remove an unknown id", R"({"Endpoint":{"Id":"zz","Ip":"10.0.0.3","Port":83},"Remove":true})",
       list({{"a", "10.9.9.9", 99}, {"c", "10.0.0.3", 83}})},
      {"lower-case keys, text after the object", "{\"endpoint\":{\"id\":\"d\",\"ip\":\"h\",\"port\":1}}\n trailing",
       list({{"a", "10.9.9.9", 99}, {"c", "10.0.0.3", 83}, {"d", "h", 1}})},
      // Port 0 is nothing to dial: refused, on a connection that goes on.
      {"keys at the top level read as the zero message", R"({"Id":"e","Ip":"h","Port":2})",
       list({{"a", "10.9.9.9", 99}, {"c", "10.0.0.3", 83}, {"d", "h", 1}}), kBadRequest},
      {"top-level null is the zero message", "null", list({{"a", "10.9.9.9", 99}, {"c", "10.0.0.3", 83}, {"d", "h", 1}}),
       kBadRequest},
      {"the writer's own form", WriteMessage({{"c", "<&>", 7}, false}),
       list({{"a", "10.9.9.9", 99}, {"c", "<&>", 7}, {"d", "h", 1}})},
      {"IPv6 without brackets", R"({"Endpoint":{"Id":"e","Ip":"::1","Port":9000}})",
       list({{"a", "10.9.9.9", 99}, {"c", "<&>", 7}, {"d", "h", 1}, {"e", "::1", 9000}})},
      {"IPv6 in brackets", R"({"Endpoint":{"Id":"f","Ip":"[::1]","Port":65535}})",
       list({{"a", "10.9.9.9", 99}, {"c", "<&>", 7}, {"d", "h", 1}, {"e", "::1", 9000}, {"f", "[::1]", 65535}})},
      {"a removal needs no Ip or Port", R"({"Endpoint":{"Id":"e"},"Remove":true})",
       list({{"a", "10.9.9.9", 99}, {"c", "<&>", 7}, {"d", "h", 1}, {"f", "[::1]", 65535}})},
  };
  Client client(port_);
  ASSERT_TRUE(client.Connected());
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(withoutDate(client.Exchange(post(s.body))), s.answer);
    EXPECT_EQ(balancer_->Snapshot(), s.want);
  }
}

TEST_F(UpdateService, RejectedRequestsAnswer400AndChangeNothing) {
  const std::string valid = R"({"Endpoint":{"Id":"x","Ip":"10.0.0.9","Port":89},"Remove":false})";
  struct Case {
    std::string name;
    std::string request;
  };
  const Case cases[] = {
      {"GET", request("GET", valid)},
      {"lower-case post", request("post", valid)},
      {"PUT", request("PUT", valid)},
      {"Port as string", post(R"({"Endpoint":{"Id":"x","Port":"80"}})")},
      {"Port with fraction", post(R"({"Endpoint":{"Id":"x","Port":80.5}})")},
      {"Port beyond int64", post(R"({"Endpoint":{"Id":"x","Port":9223372036854775808}})")},
      {"empty body", post("")},
      {"no body at all", "POST / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"not JSON", post("Endpoint=x")},
      {"top-level array", post("[" + valid + "]")},
      {"DELETE of a removal", request("DELETE", R"({"Endpoint":{"Id":"a"},"Remove":true})")},
      {"Id longer than the bound", post(R"({"Endpoint":{"Id":")" + std::string(kMaxEndpointText + 1, 'i') + "\"}}")},
      {"Ip of 1 MiB", post(R"({"Endpoint":{"Id":"x","Ip":")" + std::string(1 << 20, 'h') + "\"}}")},
      // Endpoints no dial could reach.
      {"Port 74537", post(R"({"Endpoint":{"Id":"x","Ip":"10.0.0.9","Port":74537}})")},
      {"Port -56535", post(R"({"Endpoint":{"Id":"x","Ip":"10.0.0.9","Port":-56535}})")},
      {"Port 0", post(R"({"Endpoint":{"Id":"x","Ip":"10.0.0.9","Port":0}})")},
      {"Port 65536", post(R"({"Endpoint":{"Id":"a","Ip":"10.0.0.9","Port":65536}})")},
      {"no Port", post(R"({"Endpoint":{"Id":"a","Ip":"10.0.0.9"}})")},
      {"Ip holding NUL", post(R"({"Endpoint":{"Id":"a","Ip":"10.0.0.9\u0000evil","Port":80}})")},
      {"Ip holding a space", post(R"({"Endpoint":{"Id":"x","Ip":"10.0.0.9 ","Port":80}})")},
      {"Ip holding a line feed", post(R"({"Endpoint":{"Id":"x","Ip":"h\n","Port":80}})")},
      {"Ip with a colon, not IPv6", post(R"({"Endpoint":{"Id":"x","Ip":"h:80","Port":80}})")},
      {"IPv4 in brackets", post(R"({"Endpoint":{"Id":"x","Ip":"[10.0.0.9]","Port":80}})")},
  };
  const auto before = balancer_->Snapshot();
  Client client(port_);
  ASSERT_TRUE(client.Connected());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withoutDate(client.Exchange(c.request)), kBadRequest);
    EXPECT_EQ(balancer_->Snapshot(), before);
  }
}

// A "Port" beyond the build's integer fails the reading, and one that fits
// it but not 1 to 65535 fails the check: on either width, every text at the
// integer limits answers 400 and changes nothing.
TEST_F(UpdateService, PortsBeyondTheRangeAnswer400OnEveryWidth) {
  Client client(port_);
  ASSERT_TRUE(client.Connected());
  const auto before = balancer_->Snapshot();
  for (const auto& c : testing::kWidthCases) {
    SCOPED_TRACE(c.text);
    const std::string answer =
        withoutDate(client.Exchange(post(R"({"Endpoint":{"Id":"w","Ip":"h","Port":)" + c.text + "}}")));
    EXPECT_EQ(answer, kBadRequest);
    EXPECT_EQ(balancer_->Snapshot(), before);
  }
}

// A HEAD answer has no body; the connection must stay in step for the next
// request.
TEST_F(UpdateService, HeadAnswerCarriesNoBody) {
  Client client(port_);
  ASSERT_TRUE(client.Connected());
  client.Send(request("HEAD", "{}"));
  EXPECT_EQ(withoutDate(client.Receive(/*head=*/true)), kBadRequest.substr(0, kBadRequest.size() - 12));
  EXPECT_EQ(withoutDate(client.Exchange(post(addition("h")))), kOk);
  EXPECT_EQ(balancer_->Snapshot().Len(), 3u);
}

TEST_F(UpdateService, ChunkedBody) {
  Client client(port_);
  ASSERT_TRUE(client.Connected());
  client.Send("POST /update HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n");
  client.Send("10\r\n{\"Endpoint\":{\"Id\r\n");
  client.Send("17;ext=1\r\n\":\"c\",\"Ip\":\"h\",\"Port\":8\r\n");
  client.Send("2\r\n}}\r\n0\r\n\r\n");
  EXPECT_EQ(withoutDate(client.Receive()), kOk);
  EXPECT_EQ(balancer_->Snapshot(), list({{"a", "10.0.0.1", 81}, {"b", "10.0.0.2", 82}, {"c", "h", 8}}));
}

// curl sends "Expect: 100-continue" for larger bodies and waits for the
// interim answer before sending the body.
TEST_F(UpdateService, ExpectContinueIsAnsweredBeforeTheBody) {
  const std::string body = R"({"Endpoint":{"Id":"c","Ip":"h","Port":8},"pad":")" + std::string(2000, 'x') + "\"}";
  Client client(port_);
  ASSERT_TRUE(client.Connected());
  client.Send("POST / HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(client.Receive(), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send(body);
  EXPECT_EQ(withoutDate(client.Receive()), kOk);
  EXPECT_EQ(balancer_->Snapshot().Len(), 3u);
}

TEST_F(UpdateService, ConnectionEndsWhenTheClientAsks) {
  struct Case {
    std::string name;
    std::string request;
    std::string connectionHeader;  // expected in the answer
    bool closed;
  };
  const std::string body = R"({"Endpoint":{"Id":"a","Ip":"10.0.0.1","Port":81}})";
  const Case cases[] = {
      {"HTTP/1.1 with Connection: close", request("POST", body, "Connection: close\r\n"), "Connection: close\r\n",
       true},
      {"HTTP/1.0", "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       "Connection: close\r\n", true},
      {"HTTP/1.0 keep-alive",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body,
       "Connection: keep-alive\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Connected());
    auto answer = withoutDate(client.Exchange(c.request));
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + c.connectionHeader + "\r\n");
    if (c.closed) {
      EXPECT_TRUE(client.ClosedByServer());
    } else {
      EXPECT_EQ(withoutDate(client.Exchange(post(body))), kOk);
    }
  }
}

TEST_F(UpdateService, MalformedRequestIsAnsweredAndClosed) {
  Client client(port_);
  ASSERT_TRUE(client.Connected());
  client.Send("POST / HTTP/1.1\r\nContent-Length: nope\r\n\r\n");
  EXPECT_EQ(withoutDate(client.Receive()),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 12\r\nConnection: close\r\n\r\nBad Request\n");
  EXPECT_TRUE(client.ClosedByServer());
}

// Connections are served side by side: every client has its request sent
// before any reads an answer.
TEST_F(UpdateService, ManyConnectionsAtOnce) {
  constexpr int kClients = 32;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->Connected());
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kClients; ++i) {
      clients[i]->Send(post(WriteMessage({{"id" + std::to_string(i), "h", round + 1}, false})));
    }
    for (int i = kClients - 1; i >= 0; --i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(withoutDate(clients[i]->Receive()), kOk);
    }
  }
  auto got = balancer_->Snapshot();
  ASSERT_EQ(got.Len(), 2u + kClients);
  for (const auto& ep : got) {
    if (ep.Id.rfind("id", 0) == 0) {
      EXPECT_EQ(ep.Port, 3) << ep.Id;
    }
  }
}

// Several requests written at once are answered in order.
TEST_F(UpdateService, PipelinedRequests) {
  Client client(port_);
  ASSERT_TRUE(client.Connected());
  client.Send(post(addition("p1")) + request("GET", "{}") + post(addition("p2")));
  EXPECT_EQ(withoutDate(client.Receive()), kOk);
  EXPECT_EQ(withoutDate(client.Receive()), kBadRequest);
  EXPECT_EQ(withoutDate(client.Receive()), kOk);
  auto got = balancer_->Snapshot();
  ASSERT_EQ(got.Len(), 4u);
  EXPECT_EQ(got[2].Id, "p1");
  EXPECT_EQ(got[3].Id, "p2");
}

// The kernel shows a socket's pending timer in /proc/net/tcp{,6}: timer
// kind 2 is keep-alive, and its expiry is in hundredths of a second. Under
// Wine a Windows program's sockets are the host's, whose root is drive Z:.
TEST_F(UpdateService, AcceptedConnectionsUseThreeMinuteKeepAlive) {
  Client client(port_);
  ASSERT_TRUE(client.Connected());
  ASSERT_EQ(withoutDate(client.Exchange(post(addition("k")))), kOk);  // accepted and set up by now
  char localPort[8];
  std::snprintf(localPort, sizeof localPort, ":%04lX", static_cast<unsigned long>(port_));
  // Keyed by the address pair: a listing read while the table changes may
  // show one socket twice.
  auto serverTimers = [&] {
    std::map<std::string, std::string> byPair;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(std::string(PORTLARK_HOST_ROOT) + table);
      std::string line;
      std::getline(in, line);  // column titles
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer;
        fields >> slot >> local >> remote >> state >> queues >> timer;
        bool served = local.size() > 5 && local.substr(local.size() - 5) == localPort;
        if (served && state == "01") byPair[local + " " + remote] = timer;  // established, server side
      }
    }
    std::vector<std::string> timers;
    for (auto& [pair, timer] : byPair) timers.push_back(timer);
    return timers;
  };
  // Until the answer is acknowledged the pending timer is the retransmit one.
  auto timers = serverTimers();
  for (int i = 0; i < 100 && timers.size() == 1 && timers[0].substr(0, 3) != "02:"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    timers = serverTimers();
  }
  ASSERT_EQ(timers.size(), 1u) << ::testing::PrintToString(timers);
  ASSERT_EQ(timers[0].substr(0, 3), "02:") << timers[0];
  long ticks = std::stol(timers[0].substr(3), nullptr, 16);
  EXPECT_GT(ticks, 170 * 100) << timers[0];
  EXPECT_LE(ticks, 180 * 100) << timers[0];
}

// No fixture: the port is taken before the service starts.
TEST(UpdateServiceListen, PortInUseIsLoggedOnceAndReturned) {
  asio::io_context ioc;
  // As other programs hold a port: without SO_REUSEADDR, which on Windows
  // would let anyone bind it beside the holder.
  tcp::acceptor holder(ioc, tcp::endpoint(tcp::v4(), 0), /*reuse_addr=*/false);
  const auto port = holder.local_endpoint().port();

  LogCapture log;
  auto balancer = Balancer::New(0, {}, "random");
  auto status = balancer->ListenForEndpoints(port);
  auto lines = log.Lines();

  const std::string want =
      "listen tcp :" + std::to_string(port) + ": " + boost::system::error_code(asio::error::address_in_use).message();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), want);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), want + "\n");  // after "YYYY/MM/DD HH:MM:SS "
}

TEST(UpdateServiceListen, InvalidPort) {
  auto balancer = Balancer::New(0, {}, "random");
  LogCapture log;
  auto status = balancer->ListenForEndpoints(70000);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), "listen tcp: address 70000: invalid port");
}

// A service made with limits of the test's own, on a port the system picks.
class Served {
 public:
  explicit Served(Service::Limits limits)
      : balancer_(Balancer::New(0, list({{"a", "10.0.0.1", 81}}), "random")), service_(balancer_->Updates(), limits) {
    server_ = std::jthread([this](std::stop_token stop) { status_ = service_.Run(0, stop); });
    for (int i = 0; i < 500 && service_.ListeningPort() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Served() {
    server_.request_stop();
    server_.join();
    EXPECT_TRUE(status_.ok()) << status_.error().Message();
  }

  int64_t Port() const { return service_.ListeningPort(); }
  Balancer& balancer() { return *balancer_; }
  Service& service() { return service_; }

  // Waits (at most five seconds) until the service holds `open`
  // connections, `idle` of them idle unless that is left out.
  bool WaitConnections(size_t open, std::optional<size_t> idle = std::nullopt) {
    auto reached = [&] {
      auto now = service_.ConnectionsForTesting();
      return now.open == open && (!idle || now.idle == *idle);
    };
    // Generous: a loaded two-core machine under a sanitizer takes its time.
    for (int i = 0; i < 3000 && !reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return reached();
  }

 private:
  std::unique_ptr<Balancer> balancer_;
  Service service_;
  std::jthread server_;
  util::Status status_;
};

// Writes `piece` over and over on `fd`, up to `total` bytes, until a write
// fails (the server closed) or `stop` is set; a write never waits long, so
// the thread ends soon after it is told to even when the peer reads nothing.
std::jthread flood(testing::NativeSocket fd, std::string piece, size_t total) {
  return std::jthread([fd, piece = std::move(piece), total](std::stop_token stop) {
    for (size_t sent = 0; sent < total && !stop.stop_requested();) {
      long n = testing::SendSomeWithin(fd, piece, std::chrono::milliseconds(100));
      if (n < 0) return;
      sent += static_cast<size_t>(n);
    }
  });
}

const std::string kBadRequestAndClose =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nContent-Length: 12\r\nConnection: close\r\n\r\nBad Request\n";

// What the reader buffers before a body can go on (a chunk header with its
// extensions, a trailer section, the head) is bounded: a client that never
// ends one is answered and closed long before it has sent 64 MiB.
TEST(UpdateServiceBounds, EndlessPartsAroundTheBodyAreRefused) {
  Served served(Service::Limits{});
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string start;
    char filler;
    std::string answer;
  };
  const Case cases[] = {
      {"chunk extension", chunked + "5;", 'x', kBadRequestAndClose},
      {"chunk size", chunked + "1", '0', kBadRequestAndClose},
      {"extension after a chunk", chunked + "2\r\n{}\r\n1;e=", 'x', kBadRequestAndClose},
      {"trailer section", chunked + "0\r\nX-Trailer: ", 'x', kBadRequestAndClose},
      {"many trailer fields", chunked + "0\r\n", 'x', kBadRequestAndClose},
      {"header field", "POST / HTTP/1.1\r\nX-Field: ", 'x',
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 32\r\nConnection: close\r\n\r\n"
       "Request Header Fields Too Large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(served.Port());
    ASSERT_TRUE(client.Connected());
    client.Send(c.start);
    std::string piece = c.name == "many trailer fields" ? "X-T: 1\r\n" : std::string(64 << 10, c.filler);
    while (piece.size() < (64 << 10)) piece += piece;
    auto sender = flood(client.Fd(), piece, 64 << 20);
    EXPECT_EQ(withoutDate(client.Receive()), c.answer);
    EXPECT_TRUE(client.ClosedByServer());
    testing::ShutdownBoth(client.Fd());  // the sender's next send fails
  }
  EXPECT_TRUE(served.WaitConnections(0));
}

// The body itself streams through: a gigabyte of it, in one string or in
// chunks, leaves memory where it was and the update is applied.
TEST(UpdateServiceBounds, GigabyteBodyStreamsThrough) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
  // Reading is many times slower there (the Windows builds run under Wine);
  // an eighth, twice the growth allowed, still shows any buffering.
  constexpr size_t kPad = size_t{128} << 20;
#else
  constexpr size_t kPad = size_t{1} << 30;
#endif
  Served served(Service::Limits{});
  struct Case {
    std::string name;
    bool chunked;
  };
  for (const Case& c : {Case{"with Content-Length", false}, Case{"chunked", true}}) {
    SCOPED_TRACE(c.name);
    const std::string id = c.chunked ? "chunked" : "plain";
    const std::string head = R"({"pad":")";
    const std::string tail = R"(","Endpoint":{"Id":")" + id + R"(","Ip":"h","Port":1}})";
    Client client(served.Port());
    ASSERT_TRUE(client.Connected());
    if (c.chunked) {
      client.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    } else {
      client.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(head.size() + kPad + tail.size()) +
                  "\r\n\r\n");
    }
    auto frame = [&](const std::string& data) {
      if (!c.chunked) return data;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return size + data + "\r\n";
    };
    client.Send(frame(head));
    const std::string piece = frame(std::string(1 << 20, ' '));
    long before = testing::ResidentKiB();
    long most = before;
    for (size_t sent = 0; sent < kPad; sent += 1 << 20) {
      client.Send(piece);
      if (sent % (64 << 20) == 0) most = std::max(most, testing::ResidentKiB());
    }
    most = std::max(most, testing::ResidentKiB());
    client.Send(frame(tail) + (c.chunked ? "0\r\n\r\n" : ""));
    EXPECT_EQ(withoutDate(client.Receive()), kOk);
    EXPECT_LT(most - before, 64 * 1024) << "resident memory grew from " << before << " KiB to " << most << " KiB";
    auto got = served.balancer().Snapshot();
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const Endpoint& e) { return e.Id == id; }));
  }
}

// Short deadlines stand in for the real ones (tens of seconds, minutes);
// each case waits for the server to close, which it must do long before
// the client's five-second patience runs out.
TEST(UpdateServiceDeadlines, SlowOrSilentClientsAreClosed) {
  const auto kShort = std::chrono::milliseconds(300);
  Served served(Service::Limits{.head = kShort, .bodyIdle = kShort, .keepAliveIdle = kShort, .write = kShort});
  struct Case {
    std::string name;
    std::string send;       // at once
    std::string trickle;    // then a byte every 50 ms
    std::string answer;     // expected before the close
  };
  const std::string body = addition("x");
  const Case cases[] = {
      {"never sends a byte", "", "", ""},
      {"idle after an answer", post(body), "", kOk},
      {"head sent a byte at a time", "P", "OST / HTTP/1.1\r\nHost: localhost\r\nX-Padding: " + std::string(200, 'p'),
       ""},
      {"head never ends", "POST / HTTP/1.1\r\n", "", ""},
      {"body stops", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"Endpoint\":", "", ""},
      {"chunked body stops", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(served.Port());
    ASSERT_TRUE(client.Connected());
    if (!c.send.empty()) client.Send(c.send);
    std::jthread trickler([&](std::stop_token stop) {
      for (char ch : c.trickle) {
        if (stop.stop_requested() || testing::SendSome(client.Fd(), std::string_view(&ch, 1)) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    if (!c.answer.empty()) {
      EXPECT_EQ(withoutDate(client.Receive()), c.answer);
    }
    EXPECT_TRUE(client.ClosedByServer());
    trickler.request_stop();
  }
  EXPECT_TRUE(served.WaitConnections(0));
}

// Every read of a body gets a deadline of its own: a body that keeps coming
// is read to its end however long it takes in all.
TEST(UpdateServiceDeadlines, FlowingBodyIsNeverCut) {
  // Long enough that a client thread held up on a loaded machine does not
  // look like a body that stopped.
  const auto kShort = std::chrono::milliseconds(2500);
  Served served(Service::Limits{.head = kShort, .bodyIdle = kShort, .keepAliveIdle = kShort, .write = kShort});
  const std::string body = R"({"Endpoint":{"Id":"slow","Ip":"h","Port":1},"pad":")" + std::string(70, ' ') + "\"}";
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    Client client(served.Port());
    ASSERT_TRUE(client.Connected());
    client.Send(chunked ? "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                        : "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // Longer than the deadline in all, in pieces a tenth of it apart.
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < body.size(); i += 8) {
      std::string piece = body.substr(i, 8);
      if (chunked) piece = std::to_string(piece.size()) + "\r\n" + piece + "\r\n";
      client.Send(piece);
      std::this_thread::sleep_for(kShort / 10);
    }
    ASSERT_GT(std::chrono::steady_clock::now() - start, kShort) << "the body did not outlast the deadline";
    if (chunked) client.Send("0\r\n\r\n");
    EXPECT_EQ(withoutDate(client.Receive()), kOk);
  }
  EXPECT_EQ(served.balancer().Snapshot().Len(), 2u);
}

// A body that crawls, a byte now and then well inside the idle bound, is cut
// once the grace has passed and it has fallen below the least rate, and the
// place it held is free at once: with room for one connection, the next
// client's update gets in. A body that keeps the rate is read to its end
// however long past the grace it takes.
TEST(UpdateServiceDeadlines, CrawlingBodyIsCutAndFreesItsPlace) {
  const auto kGrace = std::chrono::milliseconds(400);
  Served served(Service::Limits{.bodyMinRate = 1024, .bodyRateGrace = kGrace, .connections = 1});
  struct Case {
    std::string name;
    std::string head;
    std::string crawl;  // sent every 50 ms, far inside the 30 s idle bound
  };
  const Case cases[] = {
      {"with Content-Length", "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{", " "},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n", "1\r\n \r\n"},
      // The chunks' framing is not the body: 8 KiB of extensions a chunk
      // carry one byte each.
      {"chunk extensions", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "1;" + std::string(4000, 'x') + "\r\n \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client crawler(served.Port());
    ASSERT_TRUE(crawler.Connected());
    crawler.Send(c.head);
    std::jthread trickler([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (testing::SendSomeWithin(crawler.Fd(), c.crawl, std::chrono::milliseconds(100)) < 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    // Closed soon after the grace; without the rule it would be held for
    // the 30 s idle bound, past the client's five seconds.
    EXPECT_TRUE(crawler.ClosedByServer());
    trickler.request_stop();
    trickler.join();
    EXPECT_TRUE(served.WaitConnections(0));
    Client next(served.Port());
    ASSERT_TRUE(next.Connected());
    EXPECT_EQ(withoutDate(next.Exchange(request("POST", addition(c.name.substr(0, 4)), "Connection: close\r\n"))),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(served.WaitConnections(0));
  }

  // 8 KiB a second, in pieces, for twice the grace.
  const std::string body = R"({"Endpoint":{"Id":"steady","Ip":"h","Port":1},"pad":")" + std::string(6500, ' ') + "\"}";
  Client steady(served.Port());
  ASSERT_TRUE(steady.Connected());
  steady.Send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < body.size(); i += 400) {
    steady.Send(body.substr(i, 400));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(std::chrono::steady_clock::now() - start, kGrace) << "the body did not outlast the grace";
  EXPECT_EQ(withoutDate(steady.Receive()), kOk);
}

// A client that sends requests and never reads the answers: once the
// socket's buffers are full, the write deadline ends the connection.
TEST(UpdateServiceDeadlines, AnswersNobodyReadsAreGivenUp) {
  const auto kShort = std::chrono::milliseconds(300);
  Served served(Service::Limits{.head = kShort, .bodyIdle = kShort, .keepAliveIdle = std::chrono::seconds(60),
                                      .write = kShort});
  Client client(served.Port());
  ASSERT_TRUE(client.Connected());
  client.SetReceiveBuffer(4096);
  // Served once, so the connection is known to be open before the flood.
  ASSERT_EQ(withoutDate(client.Exchange(request("GET", "{}"))), kBadRequest);
  ASSERT_EQ(served.service().ConnectionsForTesting().open, 1u);
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += request("GET", "{}");
  auto sender = flood(client.Fd(), requests, size_t{1} << 30);
  struct Unblock {  // the sender's next send fails, before it is joined
    testing::NativeSocket fd;
    ~Unblock() { testing::ShutdownBoth(fd); }
  } unblock{client.Fd()};
  EXPECT_TRUE(served.WaitConnections(0));
}

// At the cap, a newcomer takes the place of the connection idle for
// longest; with none idle, it is closed at once and the busy ones go on.
TEST(UpdateServiceCap, NewcomerTakesTheLongestIdlePlace) {
  Served served(Service::Limits{.connections = 3});
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>(served.Port()));
    ASSERT_TRUE(idle.back()->Connected());
    ASSERT_TRUE(served.WaitConnections(i + 1, i + 1));  // so their idle order is known
  }
  // The oldest gets a request answered, which makes the second the one
  // idle for longest.
  EXPECT_EQ(withoutDate(idle[0]->Exchange(post(addition("first")))), kOk);
  ASSERT_TRUE(served.WaitConnections(3, 3));

  Client newcomer(served.Port());
  ASSERT_TRUE(newcomer.Connected());
  EXPECT_EQ(withoutDate(newcomer.Exchange(post(addition("new")))), kOk);
  EXPECT_TRUE(idle[1]->ClosedByServer());
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(withoutDate(idle[i]->Exchange(post(addition("again")))), kOk);
  }
  EXPECT_EQ(served.service().ConnectionsForTesting().open, 3u);
}

TEST(UpdateServiceCap, WithNoneIdleTheNewcomerIsClosed) {
  Served served(Service::Limits{.connections = 2});
  Client busy1(served.Port()), busy2(served.Port());
  ASSERT_TRUE(busy1.Connected() && busy2.Connected());
  const std::string body = addition("busy");
  const std::string partial = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  busy1.Send(partial);
  busy2.Send(partial);
  ASSERT_TRUE(served.WaitConnections(2, 0));

  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Client refused(served.Port());
    ASSERT_TRUE(refused.Connected());  // the kernel completes the handshake
    EXPECT_TRUE(refused.ClosedByServer());
  }
  // Said once, not once per connection.
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].substr(20), "update service: all 2 connections busy; closed 1 new connection(s)\n");

  // The busy ones are served on, and once one of them is idle a newcomer
  // gets in again.
  busy1.Send(body);
  EXPECT_EQ(withoutDate(busy1.Receive()), kOk);
  ASSERT_TRUE(served.WaitConnections(2, 1));
  Client next(served.Port());
  ASSERT_TRUE(next.Connected());
  EXPECT_EQ(withoutDate(next.Exchange(post(addition("next")))), kOk);
  busy2.Send(body);
  EXPECT_EQ(withoutDate(busy2.Receive()), kOk);
  EXPECT_TRUE(busy1.ClosedByServer());
}

// Two connected sockets of `ours`' and `theirs`' loops, for driving the
// connection loop without a listener: a socket pair, or where the system has
// no socketpair(2) (Windows) a loopback TCP connection.
#if defined(_WIN32)
using PairProtocol = tcp;
#else
using PairProtocol = asio::local::stream_protocol;
#endif
void connectPair(PairProtocol::socket& ours, PairProtocol::socket& theirs) {
#if defined(_WIN32)
  tcp::acceptor acceptor(theirs.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ours.connect(acceptor.local_endpoint());
  acceptor.accept(theirs);
#else
  asio::local::connect_pair(ours, theirs);
#endif
}

// Connections handed over faster than their loop gets to them have no
// request under way, so they are idle from the start: at the cap a
// newcomer takes the oldest one's place instead of being closed as if all
// were busy (a burst of idle connections shut the controller out).
TEST(UpdateServiceCap, ConnectionsNotYetStartedAreIdle) {
  using Local = PairProtocol;
  auto balancer = Balancer::New(0, {}, "random");
  Service service(balancer->Updates(), Service::Limits{.connections = 2});
  asio::io_context loop;  // runs only once all three are handed over
  std::vector<Local::socket> ours;
  for (int i = 0; i < 3; ++i) {
    Local::socket mine(loop), theirs(loop);
    connectPair(mine, theirs);
    service.Serve(std::move(theirs));
    ours.push_back(std::move(mine));
  }
  auto counts = service.ConnectionsForTesting();
  EXPECT_EQ(counts.open, 2u);
  EXPECT_EQ(counts.idle, 2u);

  auto work = asio::make_work_guard(loop);
  std::thread runner([&] { loop.run(); });
  struct Stopper {
    asio::io_context& loop;
    std::thread& runner;
    ~Stopper() {
      loop.stop();
      runner.join();
    }
  } stopper{loop, runner};
  // What arrives until the server closes, or until ten seconds pass with
  // nothing (then `closed` stays false).
  auto readToEnd = [](Local::socket& s, bool& closed) {
    std::string got;
    closed = false;
    for (;;) {
      if (!testing::WaitReadable(s.native_handle(), std::chrono::seconds(10))) return got;
      char chunk[4096];
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(chunk), ec);
      if (ec) {
        closed = ec == asio::error::eof;
        return got;
      }
      got.append(chunk, n);
    }
  };
  boost::system::error_code ec;
  asio::write(ours[2], asio::buffer(request("POST", WriteMessage({{"late", "h", 80}, false}), "Connection: close\r\n")),
              ec);
  EXPECT_FALSE(ec) << ec.message();
  bool closed = false;
  EXPECT_EQ(withoutDate(readToEnd(ours[2], closed)), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(closed);
  EXPECT_EQ(readToEnd(ours[0], closed), "");
  EXPECT_TRUE(closed) << "the oldest connection should have made room";
}

// A connection is counted idle in the step that admits it. Counted open
// first and idle a moment later, it looked busy in between: a client that
// saw two open and none idle took its two connections for busy while one
// was yet to read its request (under Wine the moment lasted milliseconds),
// and a newcomer handed over meanwhile from another thread was refused
// although none was busy. A watcher that looks at the counts all the while
// must see every open connection idle, none of them ever being run.
TEST(UpdateServiceCap, ConnectionIsIdleFromTheStepThatAdmitsIt) {
  auto balancer = Balancer::New(0, {}, "random");
  Service service(balancer->Updates(), Service::Limits{.connections = 4});
  asio::io_context loop;  // never runs, so no connection reads a request
  tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::atomic<bool> done{false};
  std::atomic<size_t> looks{0}, seenBusy{0};
  std::thread watcher([&] {
    while (!done.load()) {
      auto counts = service.ConnectionsForTesting();
      looks.fetch_add(1);
      if (counts.idle != counts.open) seenBusy.fetch_add(1);
    }
  });
  // Beyond the cap, each newcomer takes the oldest one's place.
  std::vector<tcp::socket> ours;
  for (int i = 0; i < 200; ++i) {
    tcp::socket mine(loop), theirs(loop);
    mine.connect(acceptor.local_endpoint());
    acceptor.accept(theirs);
    service.Serve(std::move(theirs));
    ours.push_back(std::move(mine));
  }
  done.store(true);
  watcher.join();
  EXPECT_EQ(seenBusy.load(), 0u) << "in " << looks.load() << " looks";
  auto counts = service.ConnectionsForTesting();
  EXPECT_EQ(counts.open, 4u);
  EXPECT_EQ(counts.idle, 4u);
}

// The connection loop over a socket pair, as fuzz targets drive it.
TEST(UpdateServiceServe, ConnectionOverASocketPair) {
  auto balancer = Balancer::New(0, {}, "random");
  Service service(balancer->Updates());
  asio::io_context ioc;
  PairProtocol::socket ours(ioc), theirs(balancer->Pool().Next());
  connectPair(ours, theirs);
  service.Serve(std::move(theirs));
  asio::write(ours, asio::buffer(post(R"({"Endpoint":{"Id":"pair","Ip":"h","Port":5}})") + request("GET", "{}")));
  ours.shutdown(asio::socket_base::shutdown_send);
  std::string got;
  char chunk[4096];
  boost::system::error_code ec;
  while (!ec) got.append(chunk, ours.read_some(asio::buffer(chunk), ec));
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(withoutDate(got.substr(0, got.find("\r\n\r\n") + 4)), kOk);
  EXPECT_EQ(withoutDate(got.substr(got.find("\r\n\r\n") + 4)), kBadRequest);
  EXPECT_EQ(balancer->Snapshot(), list({{"pair", "h", 5}}));
}

}  // namespace
}  // namespace portlark::balancer::updatetest
