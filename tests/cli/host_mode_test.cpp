// Host mode as a user runs it: the built program forwarding to TCP backends
// on loopback, with endpoint updates sent by curl to the update port.
#include "host_mode_fixture.h"
#include "support/portable.h"

#if defined(_WIN32)
#include "support/handle_table_windows.h"
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace portlark::testing {
namespace {

// The update service's answers, with the Date line taken out.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Length: 12\r\n"
    "\r\n"
    "Bad Request\n";

// The system's own words for these errors ("Address already in use" and
// "Connection refused" on Linux).
const std::string kInUse = boost::system::error_code(asio::error::address_in_use).message();
const std::string kRefused = boost::system::error_code(asio::error::connection_refused).message();

std::string withoutDates(std::string text) {
  static const std::regex kDate(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  return std::regex_replace(text, kDate, "\r\n");
}

struct CurlResult {
  int status;
  std::string answer;  // status line, header and body, Dates taken out
};

#if defined(_WIN32)
// Reads from `socket` until `done` says the text is whole; false when the
// connection ends or stalls first.
template <class Done>
bool readUntil(tcp::socket& socket, std::string& text, Done done) {
  while (!done(text)) {
    if (!readableWithin(socket, 10s)) return false;
    char chunk[4096];
    boost::system::error_code ec;
    size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) return false;
    text.append(chunk, n);
  }
  return true;
}

// Windows has no curl to run under Wine: the request curl sends for the
// same command line is written here, and its answer read as curl reads it
// (an interim 100 Continue first when the request asked for one).
CurlResult curl(const std::string& method, const std::string& body, bool chunked = false) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), kUpdatePort), ec);
  if (ec) return {-1, ec.message()};
  // curl asks before it sends a body of more than 1 MiB.
  const bool expectContinue = !chunked && body.size() > (1u << 20);
  std::string head = method + " / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kUpdatePort) +
                     "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\nContent-Type: application/json\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (expectContinue) head += "Expect: 100-continue\r\n";
  head += "\r\n";
  std::string payload = body;
  if (chunked) {
    std::ostringstream framed;
    if (!body.empty()) framed << std::hex << body.size() << "\r\n" << body << "\r\n";
    framed << "0\r\n\r\n";
    payload = framed.str();
  }

  auto headerEnd = [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; };
  std::string answer;
  asio::write(socket, asio::buffer(head), ec);
  if (!ec && expectContinue && !readUntil(socket, answer, headerEnd)) return {-1, answer + "<no interim answer>"};
  const size_t finalStart = answer.size();
  if (!ec) asio::write(socket, asio::buffer(payload), ec);
  if (ec) return {-1, ec.message()};
  // The final answer is whole at the end of its body.
  auto whole = [&](const std::string& t) {
    const size_t end = t.find("\r\n\r\n", finalStart);
    if (end == std::string::npos) return false;
    static const std::regex kLength("\r\nContent-Length: ([0-9]+)\r\n", std::regex::icase);
    std::smatch m;
    const std::string header = t.substr(finalStart, end + 2 - finalStart);
    const size_t length = std::regex_search(header, m, kLength) ? std::stoul(m[1].str()) : 0;
    return t.size() >= end + 4 + length;
  };
  if (!readUntil(socket, answer, whole)) return {-1, withoutDates(answer) + "<answer cut short>"};
  return {0, withoutDates(answer)};
}
#else
// One request to the update port through curl, its answer as received.
// The body goes through a file: it may be larger than an argument can be.
CurlResult curl(const std::string& method, const std::string& body, bool chunked = false) {
  char path[] = "/tmp/portlark-body-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {-1, "mkstemp failed"};
  ::close(fd);
  std::ofstream(path, std::ios::binary) << body;
  std::vector<std::string> argv{"/usr/bin/curl", "-q", "-sS", "--include", "--noproxy", "*", "-X", method, "-H",
                                "Content-Type: application/json", "--data-binary", std::string("@") + path};
  if (chunked) argv.insert(argv.end(), {"-H", "Transfer-Encoding: chunked"});
  argv.push_back("http://127.0.0.1:" + std::to_string(kUpdatePort) + "/");
  ChildProcess p(argv);
  auto r = p.Wait(20s);
  ::unlink(path);
  return {r.status, withoutDates(r.out) + r.err};
}
#endif

std::string update(const std::string& id, int64_t port, bool remove = false) {
  return R"({"Endpoint":{"Id":")" + id + R"(","Ip":"127.0.0.1","Port":)" + std::to_string(port) +
         R"(},"Remove":)" + (remove ? "true" : "false") + "}\n";
}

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

// An IPv6 address in brackets is dialled as such (it once became host "["
// and port 0, and every client was closed), beside an IPv4 one.
TEST_F(HostMode, BracketedIpv6EndpointIsDialled) {
  Backend six("six", Backend::Mode::kGreet, {}, "::1"), four("four");
  ASSERT_EQ(six.Arg(), "[::1]:" + std::to_string(six.Port()));
  auto p = run({"--policy", "round_robin", port(), four.Arg(), six.Arg() + ":v6"});
  EXPECT_EQ(p->Stdout(), "Forwarding " + port() + " to " + four.Arg() + ", " + six.Arg() + "\n");
  for (const char* want : {"six", "four", "six"}) EXPECT_EQ(nextBackend(port_), want);
  EXPECT_EQ(p->Stderr(), "");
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
      // The zero message adds port 0, which no dial reaches.
      {"top-level null is the zero message", "POST", "null", kBadRequest, {"one"}},
      {"keys at the top level read as the zero message", "POST",
       R"({"Id":"x","Ip":"127.0.0.1","Port":)" + std::to_string(two.Port()) + "}",
       kBadRequest,
       {"one"}},
      {"Port 74537", "POST", R"({"Endpoint":{"Id":"x","Ip":"127.0.0.1","Port":74537}})", kBadRequest, {"one"}},
      {"Port -56535", "POST", R"({"Endpoint":{"Id":"x","Ip":"127.0.0.1","Port":-56535}})", kBadRequest, {"one"}},
      {"Port 0", "POST", R"({"Endpoint":{"Id":"one","Ip":"127.0.0.1","Port":0}})", kBadRequest, {"one"}},
      {"Ip holding NUL", "POST",
       R"({"Endpoint":{"Id":"one","Ip":"127.0.0.1\u0000x","Port":)" + std::to_string(two.Port()) + "}}", kBadRequest,
       {"one"}},
      {"Ip holding a space", "POST",
       R"({"Endpoint":{"Id":"one","Ip":"127.0.0.1 ","Port":)" + std::to_string(two.Port()) + "}}", kBadRequest,
       {"one"}},
      {"remove the empty id, which is not there", "POST", R"({"Remove":true})", kOk, {"one"}},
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
  auto r = curl("POST", update("one", two.Port()), /*chunked=*/true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.answer, kOk);
  EXPECT_EQ(nextBackend(port_), "two");
}

TEST_F(HostMode, PortInUse) {
  asio::io_context ioc;
  tcp::acceptor holder(ioc, tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port_)));
  auto r = RunProgram({"--host", port(), "8081"});
  EXPECT_EQ(r.status, 1);
  // Nothing is forwarded, so nothing says it is.
  EXPECT_EQ(r.out, "listen tcp :" + port() + ": " + kInUse + "\n");
}

// Port 0 listens where the system chooses, and the line tells where that is.
TEST_F(HostMode, PortZeroTellsThePortItGot) {
  Backend one("one");
  ChildProcess p({kProgram, "--host", "0", one.Arg()});
  ASSERT_TRUE(p.WaitForStdout("\n")) << p.Stderr();
  static const std::regex kLine("Forwarding ([0-9]+) to " + one.Arg() + "\n");
  std::smatch m;
  const std::string out = p.Stdout();
  ASSERT_TRUE(std::regex_match(out, m, kLine)) << out;
  const int64_t got = std::stoll(m[1].str());
  EXPECT_GT(got, 0);
  EXPECT_LE(got, 65535);
  EXPECT_EQ(nextBackend(got), "one");
}

TEST_F(HostMode, UpdatePortInUseIsLoggedAndForwardingGoesOn) {
  asio::io_context ioc;
  tcp::acceptor holder(ioc, tcp::endpoint(tcp::v6(), kUpdatePort));
  Backend one("one");
  auto p = run({port(), one.Arg()}, /*waitForUpdates=*/false);
  ASSERT_TRUE(p->WaitForStderr("9923"));
  EXPECT_EQ(nextBackend(port_), "one");
  EXPECT_EQ(nextBackend(port_), "one");
  EXPECT_EQ(logTexts(p->Stderr()), std::vector<std::string>{"listen tcp :9923: " + kInUse});
  EXPECT_EQ(p->Stdout(), "Forwarding " + port() + " to " + one.Arg() + "\n");
}

// A token no client could send would shut every update out: the start
// ends before anything listens.
TEST_F(HostMode, UpdateTokenThatCannotBeSentEndsTheStart) {
  struct Case {
    const char* name;
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"spaces alone", "   ", "PORTLARK_UPDATE_TOKEN is empty; set it to the token, or unset it\n"},
      {"a tab inside", "ab\tcd", "PORTLARK_UPDATE_TOKEN holds a control character, which cannot be sent in a header\n"},
      {"a line end", "abcd\n", "PORTLARK_UPDATE_TOKEN holds a control character, which cannot be sent in a header\n"},
      {"an escape", "\x1b[2J", "PORTLARK_UPDATE_TOKEN holds a control character, which cannot be sent in a header\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProgram({"--host", port(), "127.0.0.1:1"}, 20s, {"PORTLARK_UPDATE_TOKEN=" + c.token});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, c.want);
    EXPECT_FALSE(ListensOn(port_));
  }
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
  ASSERT_TRUE(p->WaitForStderr(kRefused));
  auto texts = logTexts(p->Stderr());
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("127.0.0.1:" + std::to_string(*closed)), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find(kRefused), std::string::npos) << texts[0];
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

// The endpoint gets exactly the client's bytes unless asked for a header;
// then one header ahead of them, naming the client on loopback and the
// port it dialled. The request is larger than a copy buffer, so it goes on
// past the first send.
TEST_F(HostMode, ProxyProtocolHeaderOnlyWhenAsked) {
  using namespace std::string_literals;
  const std::string request = "POST / HTTP/1.0\r\n\r\n" + std::string(100000, 'r');
  const std::string v1 = "PROXY TCP4 127\\.0\\.0\\.1 127\\.0\\.0\\.1 [1-9][0-9]{0,4} " + port() + "\r\n";
  const std::string v2 = "\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c\x7f\x00\x00\x01\x7f\x00\x00\x01"s;
  const std::string port16 = {static_cast<char>(port_ >> 8), static_cast<char>(port_ & 0xff)};
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    // The size of the header `received` opens with; nullopt when it opens
    // with none that names the client and the port.
    std::function<std::optional<size_t>(const std::string&)> header;
  };
  const Case cases[] = {
      {"off", {}, [](const std::string&) { return std::optional<size_t>(0); }},
      {"v1", {"--proxy-protocol=v1"},
       [&](const std::string& received) -> std::optional<size_t> {
         size_t end = received.find("\r\n");
         if (end == std::string::npos || !std::regex_match(received.substr(0, end + 2), std::regex(v1))) {
           return std::nullopt;
         }
         return end + 2;
       }},
      {"v2", {"--proxy-protocol", "v2"},
       [&](const std::string& received) -> std::optional<size_t> {
         // The client's port, in bytes 24 and 25, is the system's pick.
         if (received.size() < 28 || received.compare(0, 24, v2) != 0 || received.compare(26, 2, port16) != 0) {
           return std::nullopt;
         }
         return 28;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backend server("server", Backend::Mode::kReplyAfterEnd, "done");
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {port(), server.Arg()});
    auto p = run(args);
    EXPECT_EQ(talk(port_, request, /*halfClose=*/true), "done");
    const std::string received = server.Received();
    auto header = c.header(received);
    ASSERT_TRUE(header.has_value()) << received.substr(0, 64);
    EXPECT_TRUE(received.substr(*header) == request) << "the client's bytes, once and unchanged";
  }
}

// Reads until the other side ends; "<stalled>" after 10 s without a byte.
std::string readToEnd(tcp::socket& socket) {
  std::string got;
  for (;;) {
    if (!readableWithin(socket, 10s)) return got + "<stalled>";
    char chunk[4096];
    boost::system::error_code ec;
    size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) return got;
    got.append(chunk, n);
  }
}

TEST_F(HostMode, ThousandSimultaneousConnectionsArePipedAndLeaveNoDescriptors) {
  Backend one("one");
  auto p = run({port(), one.Arg()});
  EXPECT_EQ(nextBackend(port_), "one");  // the loops' own descriptors exist from here on
#if defined(_WIN32)
  const int before = HandleCount(p->Pid());
  ASSERT_GT(before, 0);
#else
  const Descriptors before = openDescriptors(p->Pid());
#endif

  // Under Wine a quarter: its server (Wine 8) crashed with the four thousand
  // sockets of a thousand pairs open at once, ending every test that ran.
  const int kClients = RunningUnderWine() ? 250 : 1000;
  asio::io_context ioc;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(connectTo(ioc, port_));
  // All are open at once; each is piped to the backend, which greets it and
  // ends its side.
  int greeted = 0;
  for (auto& c : clients) greeted += readToEnd(c) == "one";
  EXPECT_EQ(greeted, kClients);
  clients.clear();

#if defined(_WIN32)
  // Windows has no splice pipes, and the handles of the pairs (their
  // sockets) all come back. What stays is made once per loop, on its first
  // timer and its first wait for readiness, which the warm-up connection
  // gave one loop only: Asio's timer and reactor threads, with two events
  // each, a waitable timer and the reactor's socket pair (nine handles).
  const int perLoop = 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_TRUE(eventually([&] { return HandleCount(p->Pid()) <= before + perLoop; }))
      << HandleCount(p->Pid()) << " handles, " << before << " before";
#else
  // Sockets go back to at most what the program held before (the warm-up
  // pair may still have been closing then); pipes may stay pooled for reuse,
  // at most 16 per loop (two descriptors each).
  const int pooledPipes = 2 * 16 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_TRUE(eventually([&] { return openDescriptors(p->Pid()).sockets <= before.sockets; }))
      << openDescriptors(p->Pid()).sockets << " sockets, " << before.sockets << " before";
  EXPECT_LE(openDescriptors(p->Pid()).pipes, before.pipes + pooledPipes);
#endif
  EXPECT_EQ(p->Stderr(), "");
}

// Bytes go through unchanged both ways: 8 MiB of random data sent back by
// the backend compare equal, checked by a checksum of each side.
TEST_F(HostMode, LargeTransferArrivesUnchanged) {
  Backend echo("echo", Backend::Mode::kEcho);
  auto p = run({port(), echo.Arg()});
  std::string data(8 << 20, '\0');
  std::mt19937_64 draw(42);
  for (auto& c : data) c = static_cast<char>(draw());
  auto checksum = [](const std::string& s) {
    uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
  };

  asio::io_context ioc;
  tcp::socket socket = connectTo(ioc, port_);
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(data), ec);
    EXPECT_FALSE(ec) << ec.message();
    socket.shutdown(tcp::socket::shutdown_send, ec);
  });
  std::string got;
  boost::system::error_code ec;
  while (!ec && readableWithin(socket, 10s)) {
    char chunk[64 * 1024];
    size_t n = socket.read_some(asio::buffer(chunk), ec);
    got.append(chunk, n);
  }
  writer.join();
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(checksum(got), checksum(data));
  EXPECT_TRUE(p->Running()) << p->Stderr();
}

}  // namespace
}  // namespace portlark::testing
