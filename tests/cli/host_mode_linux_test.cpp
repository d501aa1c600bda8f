// Host mode under limits only Linux can set on the program: a descriptor
// limit (prlimit) and a name server that never answers (a resolver of its
// own in a network namespace).
#include "host_mode_fixture.h"
#include "support/name_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace portlark::testing {
namespace {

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
  // Logged, but not once per client: failed dials of one endpoint make at
  // most a line a second.
  size_t lines = countLines(p->Stderr(), "dial tcp: lookup slow.test: no answer within 10 s");
  EXPECT_GE(lines, 1u) << p->Stderr();
  EXPECT_LT(lines, static_cast<size_t>(kClients / 2)) << p->Stderr();
  auto asked = dns.Names();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "slow.test"), asked.end()) << "the name server was not asked";
  EXPECT_TRUE(p->Running());
}

// Lookups that hang never take every lookup thread: one name on eight ports
// is one name, whose lookups share one query, and eight names that hang are
// far from the threads' bound. Either way localhost, which the hosts file
// answers at once, is answered at once however many clients of the silent
// names wait. Round robin starts at the second endpoint, so clients 7 and
// 16 are localhost's; before the latter, eight lookups are under way.
TEST_F(HostMode, HangingLookupsHoldUpNoOtherName) {
  SilentNameServer dns;
  if (!dns.Failure().empty()) GTEST_SKIP() << dns.Failure();
  PrivateNameService names("127.0.0.1 localhost\n", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  if (auto why = names.Unavailable(); !why.empty()) GTEST_SKIP() << why;

  struct Case {
    std::string name;
    std::string (*silent)(int i);  // the i-th of eight endpoints whose lookup hangs
  };
  const Case cases[] = {
      {"one name on eight ports", [](int i) { return "slow.test:" + std::to_string(1000 + i); }},
      {"eight names", [](int i) { return "slow" + std::to_string(i) + ".test:1000"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backend one("one");
    std::vector<std::string> args = {"--policy", "round_robin", port()};
    for (int i = 1; i <= 8; ++i) args.push_back(c.silent(i));
    args.push_back("localhost:" + std::to_string(one.Port()));
    auto p = run(args, true, names.Wrapper());

    constexpr int kClients = 18;
    const std::vector<int> localhostClients = {7, 16};
    asio::io_context ioc;
    struct End {
      std::string got = "<not ended>";
      std::chrono::steady_clock::duration took{};
    };
    std::vector<End> ends(kClients);
    auto reader = [&](int k, tcp::socket socket) -> asio::awaitable<void> {
      const auto start = std::chrono::steady_clock::now();
      std::string got;
      auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(got), kNoThrow);
      ends[k] = {ec == asio::error::eof ? got : got + " then " + ec.message(), std::chrono::steady_clock::now() - start};
    };
    // One after another, so that they are accepted, and take their turns, in
    // this order.
    auto launcher = [&]() -> asio::awaitable<void> {
      for (int k = 0; k < kClients; ++k) {
        tcp::socket socket(ioc);
        auto [ec] = co_await socket.async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), kNoThrow);
        if (ec) {
          ends[k].got = "connect: " + ec.message();
          co_return;
        }
        asio::co_spawn(ioc, reader(k, std::move(socket)), asio::detached);
        asio::steady_timer gap(ioc, 50ms);
        co_await gap.async_wait(kNoThrow);
      }
    };
    asio::co_spawn(ioc, launcher(), asio::detached);
    // Past the lookups' 10 s deadline: what comes of them is left to the
    // other tests; only the localhost clients are judged here.
    ioc.run_for(13s);

    for (int k : localhostClients) {
      SCOPED_TRACE("client " + std::to_string(k));
      EXPECT_EQ(ends[k].got, "one") << p->Stderr();
      EXPECT_LT(ends[k].took, 3s) << p->Stderr();
    }
    auto asked = dns.Names();
    EXPECT_NE(std::find_if(asked.begin(), asked.end(), [](const std::string& n) { return n.rfind("slow", 0) == 0; }),
              asked.end())
        << "the name server was not asked";
    EXPECT_TRUE(p->Running());
  }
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

// The token end to end, as an operator's curl sends it: without it nothing
// is told or changed, with it the pool is read and changed.
TEST_F(HostMode, UpdateTokenThroughCurl) {
  Backend one("one"), two("two");
  auto p = run({"--policy", "round_robin", port(), one.Arg() + ":one"}, true, {}, {"PORTLARK_UPDATE_TOKEN=  tok-123  "});
  auto curl = [](std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/curl", "-q", "-sS", "--noproxy", "*", "-o", "/dev/null", "-w",
                                  "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess c(argv);
    auto r = c.Wait(20s);
    return r.out + r.err;
  };
  const std::string list = "http://127.0.0.1:" + std::to_string(kUpdatePort) + "/endpoints";
  const std::string root = "http://127.0.0.1:" + std::to_string(kUpdatePort) + "/";
  const std::string addTwo = R"({"Endpoint":{"Id":"two","Ip":"127.0.0.1","Port":)" + std::to_string(two.Port()) + "}}";
  struct Step {
    const char* name;
    std::vector<std::string> args;
    std::string status;
  };
  const Step steps[] = {
      {"list without the token", {list}, "401"},
      {"list with a wrong one", {"-H", "Authorization: Bearer tok-12", list}, "401"},
      {"post without the token", {"--data-binary", addTwo, root}, "401"},
      {"post with a wrong one", {"-H", "Authorization: Bearer tok-1234", "--data-binary", addTwo, root}, "401"},
      {"list with the token, spaces around it dropped", {"-H", "Authorization: Bearer tok-123", list}, "200"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(curl(s.args), s.status);
    EXPECT_EQ(nextBackend(port_), "one");
  }
  EXPECT_EQ(curl({"-H", "Authorization: Bearer tok-123", "--data-binary", addTwo, root}), "200");
  // Round robin over [one two]: each once, whatever the turn.
  std::vector<std::string> reached{nextBackend(port_), nextBackend(port_)};
  std::sort(reached.begin(), reached.end());
  EXPECT_EQ(reached, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(eventually([&] {
    return countLines(p->Stderr(), "update service: refused 1 request(s) without the update token") >= 1;
  })) << p->Stderr();
}

}  // namespace
}  // namespace portlark::testing
