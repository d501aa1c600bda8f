// Host mode as a user runs it: the built program forwarding to TCP backends
// on loopback, with endpoint updates sent by curl to the update port.
#include "support/name_server.h"
#include "support/process.h"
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

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace portlark::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kUpdatePort = 9923;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The update service's answers, with the Date line taken out.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Length: 12\r\n"
    "\r\n"
    "Bad Request\n";

std::string withoutDates(std::string text) {
  static const std::regex kDate(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  return std::regex_replace(text, kDate, "\r\n");
}

// The texts of the log lines, each checked for its time stamp.
std::vector<std::string> logTexts(const std::string& err) {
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

size_t countLines(const std::string& err, const std::string& text) {
  auto texts = logTexts(err);
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

// True once something listens on TCP `port` in this network namespace.
// Probing with connections would use up round-robin turns.
bool waitListening(int64_t port, std::chrono::milliseconds timeout = 10s) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04lX", static_cast<unsigned long>(port));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(path);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == suffix) return true;
      }
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// A loopback TCP server for the program to forward to.
class Backend {
 public:
  enum class Mode {
    kGreet,           // writes its name and ends its side
    kReplyAfterEnd,   // reads until the client ends its side, then answers
  };

  Backend(std::string name, Mode mode = Mode::kGreet, std::string reply = {})
      : name_(std::move(name)), mode_(mode), reply_(std::move(reply)),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, acceptLoop(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Backend() {
    ioc_.stop();
    thread_.join();
  }

  int64_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string Arg() const { return "127.0.0.1:" + std::to_string(Port()); }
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
std::optional<std::string> talk(int64_t port, const std::string& request = {}, bool halfClose = false) {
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
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return std::nullopt;
    char chunk[65536];
    size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return got;
    if (ec) return std::nullopt;
    got.append(chunk, n);
  }
}

// Which backend the next connection reaches: its name, or "" when the
// connection is closed without a byte.
std::string nextBackend(int64_t port) { return talk(port).value_or("<no answer>"); }

struct CurlResult {
  int status;
  std::string answer;  // status line, header and body, Dates taken out
};

// One request to the update port through curl, its answer as received.
// The body goes through a file: it may be larger than an argument can be.
CurlResult curl(const std::string& method, const std::string& body, std::vector<std::string> extra = {}) {
  char path[] = "/tmp/portlark-body-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {-1, "mkstemp failed"};
  ::close(fd);
  std::ofstream(path, std::ios::binary) << body;
  std::vector<std::string> argv{"/usr/bin/curl", "-q", "-sS", "--include", "--noproxy", "*", "-X", method, "-H",
                                "Content-Type: application/json", "--data-binary", std::string("@") + path};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(kUpdatePort) + "/");
  ChildProcess p(argv);
  auto r = p.Wait(20s);
  ::unlink(path);
  return {r.status, withoutDates(r.out) + r.err};
}

std::string update(const std::string& id, int64_t port, bool remove = false) {
  return R"({"Endpoint":{"Id":")" + id + R"(","Ip":"127.0.0.1","Port":)" + std::to_string(port) +
         R"(},"Remove":)" + (remove ? "true" : "false") + "}\n";
}

class HostMode : public ::testing::Test {
 protected:
  void SetUp() override {
    UsePrivateNetwork();  // 9923 is fixed: each test gets a loopback of its own
    auto port = util::RandomPort();
    ASSERT_TRUE(port.ok()) << port.error().Message();
    port_ = *port;
  }

  // Runs host mode on port_ and waits until it forwards and takes updates.
  // `wrapper` runs the program (prlimit, unshare ... with its arguments),
  // which keeps its process id.
  std::unique_ptr<ChildProcess> run(std::vector<std::string> args, bool waitForUpdates = true,
                                    std::vector<std::string> wrapper = {}) {
    std::vector<std::string> argv = std::move(wrapper);
    argv.insert(argv.end(), {kProgram, "--host"});
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<ChildProcess>(argv);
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

TEST_F(HostMode, RoundRobinStartsAtTheSecondEndpoint) {
  for (const char* policy : {"round_robin", "ROUND_ROBIN"}) {
    SCOPED_TRACE(policy);
    Backend one("one"), two("two"), three("three");
    auto p = run({"--policy", policy, port(), one.Arg(), two.Arg(), three.Arg()});
    EXPECT_EQ(p->Stdout(), "Forwarding " + port() + " to " + one.Arg() + ", " + two.Arg() + ", " + three.Arg() + "\n");
    for (const char* want : {"two", "three", "one", "two", "three", "one"}) EXPECT_EQ(nextBackend(port_), want);
    EXPECT_EQ(p->Stderr(), "");
  }
}

TEST_F(HostMode, UnknownPolicyFallsBackToRandom) {
  Backend one("one"), two("two");
  auto p = run({"--policy", "leastconn", port(), one.Arg(), two.Arg()});
  EXPECT_EQ(logTexts(p->Stderr()),
            std::vector<std::string>{"Defaulting to random policy. Unknown scheduling policy leastconn."});
  std::set<std::string> reached;
  for (int i = 0; i < 40; ++i) reached.insert(nextBackend(port_));
  // Every connection reaches a backend, and a fair draw reaches both (all 40
  // on one side has odds of about 1 in 5e11).
  EXPECT_EQ(reached, (std::set<std::string>{"one", "two"}));
}

// Each step is followed by the backend that the next connection must reach;
// the round-robin turn goes on across changes.
TEST_F(HostMode, UpdatesAddReplaceInPlaceAndRemove) {
  Backend one("one"), two("two"), three("three"), four("four");
  auto p = run({"--policy", "round_robin", port(), one.Arg() + ":one", two.Arg() + ":two"});
  struct Step {
    std::string name;
    std::string body;  // empty: no update, only a connection
    std::string next;
  };
  const Step steps[] = {
      {"first turn", "", "two"},                                           // [one two], turn 1
      {"add at the end", update("three", three.Port()), "three"},          // [one two three], turn 2
      {"wraps to the front", "", "one"},                                   // turn 3
      {"replace two in place", update("two", four.Port()), "four"},        // [one four three], turn 4
      {"remove one", update("one", 0, /*remove=*/true), "three"},          // [four three], turn 5
      {"remove an unknown id", update("nine", 0, /*remove=*/true), "four"},  // unchanged, turn 6
      {"next turn", "", "three"},                                          // turn 7
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (!s.body.empty()) {
      auto r = curl("POST", s.body);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.answer, kOk);
    }
    EXPECT_EQ(nextBackend(port_), s.next);
  }
  EXPECT_EQ(p->Stderr(), "");
}

// The reading rules end to end. With round robin, as many connections as
// the list is long reach each endpoint once, whatever the turn.
TEST_F(HostMode, UpdateMessagesAsTheServiceReadsThem) {
  Backend one("one"), two("two");
  const std::string twoAsX = R"({"Endpoint":{"Id":"x","Ip":"127.0.0.1","Port":)" + std::to_string(two.Port()) + "}}";
  auto p = run({"--policy", "round_robin", port(), one.Arg() + ":one"});
  struct Step {
    std::string name;
    std::string method;
    std::string body;
    std::string answer;
    std::multiset<std::string> reached;  // "" for a connection closed at once
  };
  // curl asks for "100 Continue" before sending a body over 1 MiB.
  const std::string big = R"({"pad":")" + std::string(1100000, ' ') + R"(","endpoint":{"id":"x","ip":"127.0.0.1","port":)" +
                          std::to_string(two.Port()) + "}}";
  const Step steps[] = {
      {"GET", "GET", twoAsX, kBadRequest, {"one"}},
      {"lower-case post", "post", twoAsX, kBadRequest, {"one"}},
      {"Port as string", "POST",
       R"({"Endpoint":{"Id":"x","Ip":"127.0.0.1","Port":")" + std::to_string(two.Port()) + "\"}}", kBadRequest,
       {"one"}},
      {"Port with fraction", "POST",
       R"({"Endpoint":{"Id":"x","Ip":"127.0.0.1","Port":)" + std::to_string(two.Port()) + ".5}}", kBadRequest, {"one"}},
      {"empty body", "POST", "", kBadRequest, {"one"}},
      {"not JSON", "POST", "x=1", kBadRequest, {"one"}},
      {"lower-case keys, trailing text", "POST",
       R"({"endpoint":{"id":"one","ip":"127.0.0.1","port":)" + std::to_string(two.Port()) + "}}\nmore text",
       kOk,
       {"two"}},
      {"back to one", "POST", update("one", one.Port()), kOk, {"one"}},
      {"top-level null adds the zero endpoint", "POST", "null", kOk, {"one", ""}},
      {"keys at the top level replace it with itself", "POST",
       R"({"Id":"x","Ip":"127.0.0.1","Port":)" + std::to_string(two.Port()) + "}",
       kOk,
       {"one", ""}},
      {"remove the empty id", "POST", R"({"Remove":true})", kOk, {"one"}},
      {"a body that makes curl wait for 100 Continue", "POST", big, "HTTP/1.1 100 Continue\r\n\r\n" + kOk,
       {"one", "two"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = curl(s.method, s.body);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.answer, s.answer);
    std::multiset<std::string> reached;
    for (size_t i = 0; i < s.reached.size(); ++i) reached.insert(nextBackend(port_));
    EXPECT_EQ(reached, s.reached);
  }
}

TEST_F(HostMode, ChunkedUpdateThroughCurl) {
  Backend one("one"), two("two");
  auto p = run({port(), one.Arg() + ":one"});
  auto r = curl("POST", update("one", two.Port()), {"-H", "Transfer-Encoding: chunked"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.answer, kOk);
  EXPECT_EQ(nextBackend(port_), "two");
}

TEST_F(HostMode, PortInUse) {
  asio::io_context ioc;
  tcp::acceptor holder(ioc, tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port_)));
  auto r = RunProgram({"--host", port(), "8081"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Forwarding " + port() + " to 127.0.0.1:8081\nlisten tcp :" + port() +
                       ": Address already in use\n");
}

TEST_F(HostMode, UpdatePortInUseIsLoggedAndForwardingGoesOn) {
  asio::io_context ioc;
  tcp::acceptor holder(ioc, tcp::endpoint(tcp::v6(), kUpdatePort));
  Backend one("one");
  auto p = run({port(), one.Arg()}, /*waitForUpdates=*/false);
  ASSERT_TRUE(p->WaitForStderr("9923"));
  EXPECT_EQ(nextBackend(port_), "one");
  EXPECT_EQ(nextBackend(port_), "one");
  EXPECT_EQ(logTexts(p->Stderr()), std::vector<std::string>{"listen tcp :9923: Address already in use"});
  EXPECT_EQ(p->Stdout(), "Forwarding " + port() + " to " + one.Arg() + "\n");
}

TEST_F(HostMode, RemoteClientStartsWithoutEndpoints) {
  auto p = run({"--remote-client", port()});
  EXPECT_EQ(p->Stdout(), "Forwarding " + port() + " to \n");
  EXPECT_EQ(nextBackend(port_), "");
  EXPECT_EQ(nextBackend(port_), "");
  ASSERT_TRUE(p->WaitForStderr("No endpoints"));
  EXPECT_EQ(countLines(p->Stderr(), "No endpoints"), 2u);

  Backend one("one");
  auto r = curl("POST", update("one", one.Port()));
  EXPECT_EQ(r.answer, kOk);
  EXPECT_EQ(nextBackend(port_), "one");
  EXPECT_EQ(countLines(p->Stderr(), "No endpoints"), 2u);
}

TEST_F(HostMode, RefusingEndpointClosesTheClient) {
  auto closed = util::RandomPort();  // nothing listens there
  ASSERT_TRUE(closed.ok());
  auto p = run({port(), std::to_string(*closed)});
  EXPECT_EQ(nextBackend(port_), "");
  ASSERT_TRUE(p->WaitForStderr("refused"));
  auto texts = logTexts(p->Stderr());
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("127.0.0.1:" + std::to_string(*closed)), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("Connection refused"), std::string::npos) << texts[0];
}

// A client that ends its sending side after the request (as HTTP/1.0-style
// tools do) still gets the whole reply, which the backend only starts after
// seeing that end.
TEST_F(HostMode, HalfClosingClientGetsTheWholeReply) {
  std::string reply(4 << 20, '\0');
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const std::string request = "GET / HTTP/1.0\r\n\r\n" + std::string(100000, 'r');
  Backend server("server", Backend::Mode::kReplyAfterEnd, reply);
  auto p = run({port(), server.Arg()});
  auto got = talk(port_, request, /*halfClose=*/true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), reply.size());
  EXPECT_TRUE(*got == reply);
  EXPECT_TRUE(server.Received() == request);
}

}  // namespace
}  // namespace portlark::testing

namespace portlark::testing {
namespace {

struct Descriptors {
  int all = 0;
  int sockets = 0;
  int pipes = 0;
};

Descriptors openDescriptors(pid_t pid) {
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

tcp::socket connectTo(asio::io_context& ioc, int64_t port) {
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  EXPECT_FALSE(ec) << ec.message();
  return socket;
}

// Reads until the other side ends; "<stalled>" after 10 s without a byte.
std::string readToEnd(tcp::socket& socket) {
  std::string got;
  for (;;) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return got + "<stalled>";
    char chunk[4096];
    boost::system::error_code ec;
    size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) return got;
    got.append(chunk, n);
  }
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

TEST_F(HostMode, ThousandSimultaneousConnectionsArePipedAndLeaveNoDescriptors) {
  Backend one("one");
  auto p = run({port(), one.Arg()});
  EXPECT_EQ(nextBackend(port_), "one");  // the loops' own descriptors exist from here on
  const Descriptors before = openDescriptors(p->Pid());

  asio::io_context ioc;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 1000; ++i) clients.push_back(connectTo(ioc, port_));
  // All are open at once; each is piped to the backend, which greets it and
  // ends its side.
  int greeted = 0;
  for (auto& c : clients) greeted += readToEnd(c) == "one";
  EXPECT_EQ(greeted, 1000);
  clients.clear();

  // Sockets go back to at most what the program held before (the warm-up
  // pair may still have been closing then); pipes may stay pooled for reuse,
  // at most 16 per loop (two descriptors each).
  const int pooledPipes = 2 * 16 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_TRUE(eventually([&] { return openDescriptors(p->Pid()).sockets <= before.sockets; }))
      << openDescriptors(p->Pid()).sockets << " sockets, " << before.sockets << " before";
  EXPECT_LE(openDescriptors(p->Pid()).pipes, before.pipes + pooledPipes);
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(HostMode, ClientsBeyondTheDescriptorLimitWaitAndAreAllServed) {
  // Far more clients at once than 256 descriptors can pair: each must be
  // served in its turn, none accepted and then dropped for want of a
  // descriptor to dial with.
  constexpr int kClients = 1000;
  Backend one("one");
  auto p = run({port(), one.Arg()}, true, {"/usr/bin/prlimit", "--nofile=256:256", "--"});

  asio::io_context ioc;
  int greeted = 0;
  std::map<std::string, int> others;  // how the other connections ended
  auto client = [&]() -> asio::awaitable<void> {
    tcp::socket socket(ioc);
    auto [connectEc] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), kNoThrow);
    if (connectEc) {
      ++others["connect: " + connectEc.message()];
      co_return;
    }
    std::string got;
    auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(got), kNoThrow);
    if (ec == asio::error::eof && got == "one") {
      ++greeted;
    } else {
      ++others["\"" + got + "\" then " + ec.message()];
    }
  };
  for (int i = 0; i < kClients; ++i) asio::co_spawn(ioc, client(), asio::detached);
  ioc.run_for(60s);

  EXPECT_EQ(greeted, kClients);
  for (const auto& [how, count] : others) ADD_FAILURE() << count << " clients: " << how;
  EXPECT_TRUE(p->Stderr().empty()) << p->Stderr().substr(0, 1000);
  EXPECT_TRUE(p->Running());
}

TEST_F(HostMode, NameThatDoesNotResolveHoldsUpNoOtherClient) {
  SilentNameServer dns;
  if (!dns.Failure().empty()) GTEST_SKIP() << dns.Failure();
  // The system's resolver waits 30 s for the silent server.
  PrivateNameService names("127.0.0.1 localhost\n", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  if (auto why = names.Unavailable(); !why.empty()) GTEST_SKIP() << why;

  // Round robin sends every other client to the name that never resolves,
  // the rest to localhost, which the hosts file answers at once.
  constexpr int kClients = 20;
  Backend one("one");
  const std::string backendPort = std::to_string(one.Port());
  auto p = run({"--policy", "round_robin", port(), "slow.test:" + backendPort, "localhost:" + backendPort}, true,
               names.Wrapper());

  // How each connection ended, in the order they ended: "one" when served,
  // "" when closed without a byte.
  asio::io_context ioc;
  std::vector<std::string> ends;
  auto client = [&]() -> asio::awaitable<void> {
    tcp::socket socket(ioc);
    auto [connectEc] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), kNoThrow);
    if (connectEc) {
      ends.push_back("connect: " + connectEc.message());
      co_return;
    }
    std::string got;
    auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(got), kNoThrow);
    ends.push_back(ec == asio::error::eof ? got : got + " then " + ec.message());
  };
  for (int i = 0; i < kClients; ++i) asio::co_spawn(ioc, client(), asio::detached);
  ioc.run_for(60s);

  // Every client of localhost is served before any lookup of the other name
  // is given up, and each of those ends at its deadline.
  std::vector<std::string> expected(kClients / 2, "one");
  expected.resize(kClients, "");
  EXPECT_EQ(ends, expected) << p->Stderr();
  EXPECT_EQ(countLines(p->Stderr(), "dial tcp: lookup slow.test: no answer within 10 s"),
            static_cast<size_t>(kClients / 2))
      << p->Stderr();
  auto asked = dns.Names();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "slow.test"), asked.end()) << "the name server was not asked";
  EXPECT_TRUE(p->Running());
}

TEST_F(HostMode, AcceptSurvivesRunningOutOfDescriptors) {
  Backend one("one", Backend::Mode::kReplyAfterEnd, "served");
  auto p = run({port(), one.Arg()});
  EXPECT_EQ(talk(port_, "x", /*halfClose=*/true), "served");
  // Leave room for about ten pairs only, then hold sixty clients open.
  const Descriptors now = openDescriptors(p->Pid());
  const std::string limit = std::to_string(now.all + 25);
  auto prlimit = ChildProcess({"/usr/bin/prlimit", "--pid", std::to_string(p->Pid()), "--nofile=" + limit + ":" + limit})
                     .Wait(10s);
  ASSERT_EQ(prlimit.status, 0) << prlimit.err;

  asio::io_context ioc;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 60; ++i) clients.push_back(connectTo(ioc, port_));
  EXPECT_TRUE(p->WaitForStderr("Too many open files")) << p->Stderr();
  clients.clear();

  // Once the clients have gone the program serves new connections again.
  EXPECT_TRUE(eventually([&] { return talk(port_, "x", /*halfClose=*/true) == "served"; })) << p->Stderr();
  EXPECT_TRUE(p->Running());
}

}  // namespace
}  // namespace portlark::testing
