// Container mode end to end against a real Docker Engine: backends built
// FROM scratch, the balancer image built from this tree (`make image`),
// connections through the published port, containers that start and stop
// while the program runs, and what an interrupt leaves behind.
//
// The program reaches the daemon through a recording relay, so that each
// test learns the network and balancer container of its own run (other runs
// may be going on beside it) and removes them even when it fails.
#include "support/container_fixture.h"
#include "support/real_engine.h"
#include "support/metrics_line.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace portlark::testing {
namespace {

// Builds "zerevant/portlark:latest" once per test process. Empty on
// success; else what went wrong.
const std::string& balancerImageUnavailable() {
  static const std::string why = BuildBalancerImage();
  return why;
}

// A TCP relay in front of the daemon that keeps every byte of every
// connection, so a test can read the identifiers in the daemon's answers.
class EngineRecorder {
 public:
  explicit EngineRecorder(std::string upstream) : upstream_(std::move(upstream)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 64) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    host_ = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    accepter_ = std::thread([this] { acceptLoop(); });
  }

  ~EngineRecorder() {
    stopping_ = true;
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    {
      std::unique_lock lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      relaysDone_.wait(lock, [&] { return relays_ == 0; });
    }
    for (auto& c : conns_) {
      ::close(c->client);
      if (c->server >= 0) ::close(c->server);
    }
    if (listen_ >= 0) ::close(listen_);
  }

  // Empty when the relay could not listen.
  const std::string& DockerHost() const { return host_; }

  // Whether the daemon has answered an event-stream request: from then on
  // it sends every event to the program.
  bool EventsOpen() const {
    static const std::regex kEvents("^GET /v[0-9.]+/events[ ?]");
    std::lock_guard lock(mu_);
    for (const auto& c : conns_) {
      if (std::regex_search(c->up, kEvents) && c->down.find(" 200 ") != std::string::npos) return true;
    }
    return false;
  }

  // The identifiers the daemon answered to "POST .../<what>/create".
  std::vector<std::string> Created(const std::string& what) const {
    static const std::regex kId(R"re("Id"\s*:\s*"([0-9a-f]{64})")re");
    const std::regex request("^POST /v[0-9.]+/" + what + "/create[ ?]");
    std::vector<std::string> ids;
    std::lock_guard lock(mu_);
    for (const auto& c : conns_) {
      if (!std::regex_search(c->up, request)) continue;
      std::smatch m;
      if (std::regex_search(c->down, m, kId)) ids.push_back(m[1]);
    }
    return ids;
  }

 private:
  struct Conn {
    int client = -1;
    int server = -1;
    std::string up;    // client to daemon; guarded by mu_
    std::string down;  // daemon to client; guarded by mu_
  };

  int dialUpstream() const {
    if (upstream_.rfind("unix://", 0) == 0) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::string path = upstream_.substr(7);
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
      ::close(fd);
      return -1;
    }
    // tcp://host:port with a numeric IPv4 host.
    std::string rest = upstream_.substr(upstream_.find("://") + 3);
    auto colon = rest.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(rest.substr(colon + 1))));
    ::inet_pton(AF_INET, rest.substr(0, colon).c_str(), &addr.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
  }

  void acceptLoop() {
    while (!stopping_) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      auto c = std::make_shared<Conn>();
      c->client = client;
      c->server = dialUpstream();
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      open_.insert(client);
      if (c->server < 0) {
        ::shutdown(client, SHUT_RDWR);
        continue;
      }
      open_.insert(c->server);
      relays_ += 2;
      // Detached, so that a relay that ended gives its stack back at once: a
      // run that makes hundreds of requests would otherwise hold two stacks
      // each to the end, more than a 32-bit process has room for.
      std::thread([this, c] { copy(c->client, c->server, c->up); }).detach();
      std::thread([this, c] { copy(c->server, c->client, c->down); }).detach();
    }
  }

  void copy(int from, int to, std::string& record) {
    char buf[16384];
    while (true) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        record.append(buf, static_cast<size_t>(n));
      }
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
      if (off < n) break;
    }
    ::shutdown(to, SHUT_WR);
    // The last use of this object: the destructor may go on once it is told.
    std::lock_guard lock(mu_);
    if (--relays_ == 0) relaysDone_.notify_all();
  }

  const std::string upstream_;
  int listen_ = -1;
  std::string host_;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;  // guarded by mu_
  std::set<int> open_;                        // guarded by mu_
  size_t relays_ = 0;                         // guarded by mu_: relay threads still running
  std::condition_variable relaysDone_;        // relays_ came to 0
};

class ContainerRealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PORTLARK_NEED_REAL_ENGINE();
    if (const auto& why = balancerImageUnavailable(); !why.empty()) FAIL() << why;
    recorder_ = std::make_unique<EngineRecorder>(RealEngineHost());
    ASSERT_NE(recorder_->DockerHost(), "");
    auto port = util::RandomPort();
    ASSERT_TRUE(port.ok());
    hostPort_ = static_cast<int>(*port);
    label_ = engine_.UniqueName("tier");
  }

  void TearDown() override {
    p_.reset();  // the program ends first, so that what it made can go
    if (recorder_) {
      for (const auto& id : recorder_->Created("containers")) engine_.TrackContainer(id);
      for (const auto& id : recorder_->Created("networks")) engine_.TrackNetwork(id);
    }
    engine_.Cleanup();
  }

  // "portlark [options] <hostPort> 80 <filter>" through the recorder.
  void run(const std::string& filter, std::vector<std::string> options = {}) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {std::to_string(hostPort_), "80", filter});
    p_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{"DOCKER_HOST=" + recorder_->DockerHost()});
  }

  std::string labelFilter() const { return "label=portlark-test=" + label_; }
  std::map<std::string, std::string> labels() const { return {{"portlark-test", label_}}; }

  // A labelled backend that answers with `reply`.
  std::string backend(const std::string& reply, const std::string& name = "") {
    auto id = engine_.RunReplier(reply, 80, name, labels());
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().Message());
    return id.ok() ? *id : "";
  }

  // Waits until the "Forwarding" line of a label filter is printed and the
  // monitor's event stream is open, so that later containers are seen.
  void waitForLabelRun() {
    ASSERT_TRUE(p_->WaitForStdout(forwarding(), std::chrono::seconds(60))) << p_->Stdout() << p_->Stderr();
    ASSERT_TRUE(Eventually([&] { return recorder_->EventsOpen(); }, std::chrono::seconds(30))) << p_->Stderr();
  }

  bool waitForLog(const std::string& text) const { return p_->WaitForStderr(text, std::chrono::seconds(60)); }

  std::string forwarding() const {
    return "Forwarding " + std::to_string(hostPort_) + " to 80 in containers with label=portlark-test=" + label_ + "\n";
  }

  RealEngine engine_;
  std::unique_ptr<EngineRecorder> recorder_;
  std::unique_ptr<ChildProcess> p_;
  int hostPort_ = 0;
  std::string label_;
};

TEST_F(ContainerRealEngineTest, LabelledBackendsTakeTurnsAndFollowStartsAndStops) {
  std::string a = backend("A"), b = backend("B");
  ASSERT_FALSE(a.empty() || b.empty());
  run(labelFilter(), {"--policy", "round_robin"});
  ASSERT_NO_FATAL_FAILURE(waitForLabelRun());

  ASSERT_EQ(askUntilAll(hostPort_, {"A", "B"}), (std::set<std::string>{"A", "B"})) << p_->Stderr();
  auto turns = replies(hostPort_, 6);
  ASSERT_EQ(turns.size(), 6u);
  for (size_t i = 1; i < turns.size(); ++i) EXPECT_NE(turns[i], turns[i - 1]) << "reply " << i;

  // Started after the program: added, and then reached.
  std::string c = backend("C");
  ASSERT_TRUE(waitForLog("Added " + c + " ")) << p_->Stderr();
  EXPECT_EQ(askUntilAll(hostPort_, {"A", "B", "C"}), (std::set<std::string>{"A", "B", "C"})) << p_->Stderr();

  // Stopped: removed, and never reached again.
  ASSERT_TRUE(engine_.KillContainer(a).ok());
  ASSERT_TRUE(waitForLog("Removed " + a + " :80")) << p_->Stderr();
  auto after = replies(hostPort_, 6);
  EXPECT_EQ(after.size(), 6u);
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), (std::set<std::string>{"B", "C"}));
}

TEST_F(ContainerRealEngineTest, TenBackendsStartedAtOnceAreAllAdded) {
  run(labelFilter(), {"--policy", "round_robin"});
  ASSERT_NO_FATAL_FAILURE(waitForLabelRun());

  std::vector<std::future<std::string>> started;
  for (int i = 0; i < 10; ++i) {
    started.push_back(std::async(std::launch::async, [this, i] { return backend("R" + std::to_string(i)); }));
  }
  std::set<std::string> want;
  for (int i = 0; i < 10; ++i) {
    std::string id = started[i].get();
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(waitForLog("Added " + id + " ")) << p_->Stderr();
    want.insert("R" + std::to_string(i));
  }
  EXPECT_EQ(askUntilAll(hostPort_, want, 300), want) << p_->Stderr();
}

TEST_F(ContainerRealEngineTest, NameAndIdFiltersForwardToThatContainer) {
  const std::string name = engine_.UniqueName("web");
  std::string a = backend("A", name);
  std::string b = backend("B");
  ASSERT_FALSE(a.empty() || b.empty());
  struct Case {
    std::string filter;
    std::string value;
    std::string reply;
  };
  const Case cases[] = {{"name=" + name, name, "A"}, {"id=" + b, b, "B"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    run(c.filter);
    const std::string line = "Forwarding " + std::to_string(hostPort_) + " to 80 in container " + c.value + "\n";
    ASSERT_TRUE(p_->WaitForStdout(line, std::chrono::seconds(60))) << p_->Stdout() << p_->Stderr();
    EXPECT_EQ(askUntilAll(hostPort_, {c.reply}), std::set<std::string>{c.reply});
    auto all = replies(hostPort_, 4);
    EXPECT_EQ(all, std::vector<std::string>(4, c.reply));
    ASSERT_TRUE(WaitUntilTrapped(p_->Pid()));
    p_->Signal(SIGINT);
    EXPECT_EQ(p_->Wait(std::chrono::seconds(60)).status, 0);
  }
}

// The daemon's name filter matches every name that holds the text; the run
// takes the one container of that name. An id keeps its prefix match.
TEST_F(ContainerRealEngineTest, NameFilterTakesOnlyThatNameAndIdAPrefix) {
  const std::string name = engine_.UniqueName("b2");
  std::string a = backend("A", name);
  std::string longer = backend("B", name + "0");
  std::string within = backend("C", "x" + name);
  ASSERT_FALSE(a.empty() || longer.empty() || within.empty());
  struct Case {
    std::string filter;
    std::string value;
  };
  const Case cases[] = {{"name=" + name, name}, {"id=" + a.substr(0, 12), a.substr(0, 12)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    run(c.filter);
    const std::string line = "Forwarding " + std::to_string(hostPort_) + " to 80 in container " + c.value + "\n";
    ASSERT_TRUE(p_->WaitForStdout(line, std::chrono::seconds(60))) << p_->Stdout() << p_->Stderr();
    ASSERT_EQ(askUntilAll(hostPort_, {"A"}), std::set<std::string>{"A"});
    // Random choice over three would show another within a few.
    EXPECT_EQ(replies(hostPort_, 12), std::vector<std::string>(12, "A")) << p_->Stderr();
    ASSERT_TRUE(WaitUntilTrapped(p_->Pid()));
    p_->Signal(SIGINT);
    EXPECT_EQ(p_->Wait(std::chrono::seconds(60)).status, 0);
  }
}

// A paused container still belongs to its name: Podman's plain list leaves
// it out, and the run said it was not found. Docker attaches it; Podman
// would leave a paused container that it attaches unusable, so there it is
// named as one that cannot join, and it goes on working.
TEST_F(ContainerRealEngineTest, NameFilterFindsAPausedContainer) {
  const std::string name = engine_.UniqueName("paused");
  std::string a = backend("A", name);
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(RunDocker({"pause", a}).status, 0);
  run("name=" + name);
  if (RealEngineIsPodman()) {
    auto r = p_->Wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Skipping container " + name + ": it cannot join network portlark_"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(": it is paused, and Podman leaves"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "No container with name=" + name + " can join the pool.\n");
    ASSERT_EQ(RunDocker({"unpause", a}).status, 0);
    auto echoed = engine_.Exec(a, {"echo", "still here"});
    ASSERT_TRUE(echoed.ok()) << echoed.error().Message();
    EXPECT_EQ(*echoed, "still here\n");
    return;
  }
  const std::string line = "Forwarding " + std::to_string(hostPort_) + " to 80 in container " + name + "\n";
  ASSERT_TRUE(p_->WaitForStdout(line, std::chrono::seconds(60))) << p_->Stdout() << p_->Stderr();
  ASSERT_EQ(RunDocker({"unpause", a}).status, 0);
  EXPECT_EQ(askUntilAll(hostPort_, {"A"}), std::set<std::string>{"A"}) << p_->Stderr();
}

TEST_F(ContainerRealEngineTest, FilterMatchingNothingLeavesNoNetwork) {
  const std::string missing = engine_.UniqueName("absent");
  run("name=" + missing);
  auto r = p_->Wait(std::chrono::seconds(60));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Container with name=" + missing + " not found.\n");
  auto networks = recorder_->Created("networks");
  ASSERT_EQ(networks.size(), 1u);
  auto exists = engine_.Exists("network", networks[0]);
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  EXPECT_TRUE(recorder_->Created("containers").empty());
}

// SIGHUP's clean-up runs its requests side by side under one deadline; the
// daemon ends in the same state.
TEST_F(ContainerRealEngineTest, InterruptRemovesTheNetworkAndLeavesTheBalancerKilled) {
  std::string a = backend("A");
  ASSERT_FALSE(a.empty());
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP");
    run(labelFilter());
    ASSERT_NO_FATAL_FAILURE(waitForLabelRun());
    ASSERT_EQ(askUntilAll(hostPort_, {"A"}), std::set<std::string>{"A"});
    ASSERT_TRUE(WaitUntilTrapped(p_->Pid()));
    auto balancers = recorder_->Created("containers");
    auto networks = recorder_->Created("networks");
    ASSERT_FALSE(balancers.empty());
    ASSERT_FALSE(networks.empty());

    p_->Signal(sig);
    auto r = p_->Wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(testing::WithoutMetricsLine(r.out), forwarding() + "OS Interrupt signal received. Performing cleanup...Done.\n");

    auto networkLeft = engine_.Exists("network", networks.back());
    ASSERT_TRUE(networkLeft.ok());
    EXPECT_FALSE(*networkLeft);
    auto balancerLeft = engine_.Exists("container", balancers.back());
    ASSERT_TRUE(balancerLeft.ok());
    EXPECT_TRUE(*balancerLeft);
    auto running = engine_.ContainerRunning(balancers.back());
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(*running);
    // The backend itself is only detached.
    auto backendRunning = engine_.ContainerRunning(a);
    ASSERT_TRUE(backendRunning.ok());
    EXPECT_TRUE(*backendRunning);
  }
}

// The balancer's port is published on every address of the host: on
// Podman 4.3 a binding to "0.0.0.0" reached no one (netavark's rule was for
// destination 0.0.0.0/32 alone), and on Docker it left IPv6 out.
TEST_F(ContainerRealEngineTest, PublishedPortAnswersOnIPv4AndIPv6) {
  std::string a = backend("A");
  ASSERT_FALSE(a.empty());
  run(labelFilter());
  ASSERT_NO_FATAL_FAILURE(waitForLabelRun());
  EXPECT_EQ(askUntilAll(hostPort_, {"A"}), std::set<std::string>{"A"}) << p_->Stderr();
  if (RealEngineIsPodman()) {
    GTEST_SKIP() << "IPv6: Podman's default network has no IPv6 addresses, so what it publishes takes IPv4 only";
  }
  const auto v6 = boost::asio::ip::address_v6::loopback();
  std::string reply;
  for (int i = 0; i < 50 && reply.empty(); ++i) {
    reply = ask(hostPort_, v6);
    if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(reply, "A") << p_->Stderr();
}

// A paused backend at Ctrl-C: Docker detaches it like any other; Podman
// 4.3 would leave it unusable, so there it stays attached, the network
// stays, the terminal says so, and the container goes on working.
TEST_F(ContainerRealEngineTest, InterruptLeavesAPausedBackendUsable) {
  std::string a = backend("A");
  ASSERT_FALSE(a.empty());
  run(labelFilter());
  ASSERT_NO_FATAL_FAILURE(waitForLabelRun());
  ASSERT_EQ(askUntilAll(hostPort_, {"A"}), std::set<std::string>{"A"});
  ASSERT_EQ(RunDocker({"pause", a}).status, 0);
  ASSERT_TRUE(waitForLog("Removed " + a + " :80")) << p_->Stderr();
  ASSERT_TRUE(WaitUntilTrapped(p_->Pid()));
  auto networks = recorder_->Created("networks");
  ASSERT_FALSE(networks.empty());

  p_->Signal(SIGINT);
  auto r = p_->Wait(std::chrono::seconds(60));
  auto networkLeft = engine_.Exists("network", networks.back());
  ASSERT_TRUE(networkLeft.ok());
  auto inspect = engine_.Inspect("container", a);
  ASSERT_TRUE(inspect.ok()) << inspect.error().Message();
  const auto& attachedTo = inspect->at("NetworkSettings").at("Networks").as_object();
  // The backend is this test's alone: a private network on it is the run's.
  bool attached = false;
  for (const auto& entry : attachedTo) attached = attached || entry.key().starts_with("portlark_");
  const std::string left = "Cleanup could not detach " + a + " from network portlark_";
  if (RealEngineIsPodman()) {
    EXPECT_NE(r.err.find(left), std::string::npos) << r.err;
    EXPECT_TRUE(*networkLeft);
    EXPECT_TRUE(attached) << *inspect;
  } else {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find(left), std::string::npos) << r.err;
    EXPECT_FALSE(*networkLeft);
    EXPECT_FALSE(attached) << *inspect;
  }
  // Usable either way: it unpauses and runs commands.
  ASSERT_EQ(RunDocker({"unpause", a}).status, 0);
  auto echoed = engine_.Exec(a, {"echo", "still here"});
  ASSERT_TRUE(echoed.ok()) << echoed.error().Message();
  EXPECT_EQ(*echoed, "still here\n");
}

// A container stopped while the run had it attached keeps that attachment
// unless the tear-down detaches it, and then cannot start once the network
// is gone ("network ... not found").
TEST_F(ContainerRealEngineTest, StoppedBackendsCanStartAgainAfterTheRunEnds) {
  struct Case {
    const char* name;
    bool byLabel;
  };
  const Case cases[] = {{"name filter", false}, {"label filter", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = engine_.UniqueName("stopped");
    std::string a = backend("A", name);
    ASSERT_FALSE(a.empty());
    if (c.byLabel) {
      run(labelFilter());
      ASSERT_NO_FATAL_FAILURE(waitForLabelRun());
    } else {
      run("name=" + name);
      ASSERT_TRUE(p_->WaitForStdout("Forwarding", std::chrono::seconds(60))) << p_->Stdout() << p_->Stderr();
    }
    ASSERT_EQ(askUntilAll(hostPort_, {"A"}), std::set<std::string>{"A"}) << p_->Stderr();
    ASSERT_TRUE(engine_.KillContainer(a).ok());
    if (c.byLabel) {
      ASSERT_TRUE(waitForLog("Removed " + a + " :80")) << p_->Stderr();
    }
    ASSERT_TRUE(WaitUntilTrapped(p_->Pid()));
    p_->Signal(SIGINT);
    auto r = p_->Wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    auto started = RunDocker({"start", a});
    EXPECT_EQ(started.status, 0) << started.err;
    auto running = engine_.ContainerRunning(a);
    ASSERT_TRUE(running.ok());
    EXPECT_TRUE(*running);
    ASSERT_TRUE(engine_.RemoveContainer(a).ok());
  }
}

// "docker rm -f": the detach on its die fails and its inspect answers 404;
// the balancer must still stop sending there.
TEST_F(ContainerRealEngineTest, ForceRemovedBackendLeavesThePool) {
  std::string a = backend("A"), b = backend("B");
  ASSERT_FALSE(a.empty() || b.empty());
  run(labelFilter(), {"--policy", "round_robin"});
  ASSERT_NO_FATAL_FAILURE(waitForLabelRun());
  ASSERT_EQ(askUntilAll(hostPort_, {"A", "B"}), (std::set<std::string>{"A", "B"})) << p_->Stderr();

  ASSERT_TRUE(engine_.RemoveContainer(a).ok());
  ASSERT_TRUE(waitForLog("Removed " + a + " :80")) << p_->Stderr();
  // Every connection is answered, and by B.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ask(hostPort_), "B") << "connection " << i << "\n" << p_->Stderr();
}

// A backend with a health check takes no connection before it reports
// healthy, and none while it is paused.
TEST_F(ContainerRealEngineTest, BackendJoinsWhenHealthyAndLeavesWhilePaused) {
  auto busybox = engine_.BusyboxImage();
  ASSERT_TRUE(busybox.ok()) << busybox.error().Message();
  ContextFile binary;
  binary.name = "busybox";
  binary.sourcePath = "/bin/busybox";
  binary.executable = true;
  auto image = engine_.BuildImage(
      "portlark-test/health:" + util::RandomChars(12),
      "FROM scratch\nCOPY busybox /bin/busybox\n"
      "HEALTHCHECK --interval=1s --timeout=1s --retries=1 CMD [\"/bin/busybox\", \"test\", \"-e\", \"/ready\"]\n"
      "ENTRYPOINT [\"/bin/busybox\"]\n",
      {binary});
  ASSERT_TRUE(image.ok()) << image.error().Message();

  std::string a = backend("A");
  ASSERT_FALSE(a.empty());
  run(labelFilter(), {"--policy", "round_robin"});
  ASSERT_NO_FATAL_FAILURE(waitForLabelRun());
  ASSERT_EQ(askUntilAll(hostPort_, {"A"}), std::set<std::string>{"A"}) << p_->Stderr();

  // It listens at once and turns healthy a few seconds later.
  ContainerOptions options;
  options.image = *image;
  options.labels = labels();
  options.command = {"sh", "-c", "(sleep 4; touch /ready) & exec nc -ll -p 80 -e /bin/busybox echo H"};
  auto h = engine_.RunContainer(options);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  HealthCheckDriver probes(*h);  // Podman: its checks run only when asked
  const std::string added = "Added " + *h + " ";
  int before = 0;
  for (int i = 0; i < 200; ++i) {
    std::string reply = ask(hostPort_);
    // Read before the reply was judged: a reply after the line may be H.
    if (p_->Stderr().find(added) != std::string::npos) break;
    EXPECT_EQ(reply, "A") << "before it was healthy";
    ++before;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(waitForLog(added)) << p_->Stderr();
  EXPECT_GT(before, 0);
  auto health = engine_.Inspect("container", *h);
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->at("State").at("Health").at("Status"), "healthy");
  EXPECT_EQ(askUntilAll(hostPort_, {"A", "H"}), (std::set<std::string>{"A", "H"})) << p_->Stderr();

  ASSERT_EQ(RunDocker({"pause", *h}).status, 0);
  ASSERT_TRUE(waitForLog("Removed " + *h + " :80")) << p_->Stderr();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ask(hostPort_), "A") << "while paused, connection " << i;
  // Back once it runs and reports healthy again (its checks may have failed
  // while it was paused).
  ASSERT_EQ(RunDocker({"unpause", *h}).status, 0);
  auto additions = [&] {
    const std::string err = p_->Stderr();
    int n = 0;
    for (size_t at = err.find(added); at != std::string::npos; at = err.find(added, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return additions() == 2; }, std::chrono::seconds(60))) << p_->Stderr();
  EXPECT_EQ(askUntilAll(hostPort_, {"A", "H"}), (std::set<std::string>{"A", "H"})) << p_->Stderr();
}

// A kill of the balancer container (docker kill, an out-of-memory kill) is
// said; it is started again and the pool is reached again.
TEST_F(ContainerRealEngineTest, KilledBalancerIsStartedAgain) {
  std::string a = backend("A");
  ASSERT_FALSE(a.empty());
  run(labelFilter());
  ASSERT_NO_FATAL_FAILURE(waitForLabelRun());
  ASSERT_EQ(askUntilAll(hostPort_, {"A"}), std::set<std::string>{"A"}) << p_->Stderr();
  auto balancers = recorder_->Created("containers");
  ASSERT_EQ(balancers.size(), 1u);
  ASSERT_TRUE(engine_.KillContainer(balancers[0]).ok());
  ASSERT_TRUE(waitForLog("The balancer container " + balancers[0].substr(0, 12) + " stopped; starting it again."))
      << p_->Stderr();
  EXPECT_EQ(askUntilAll(hostPort_, {"A"}, 300), std::set<std::string>{"A"}) << p_->Stderr();
  auto running = engine_.ContainerRunning(balancers[0]);
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(*running);
}

// A labelled container on network "none" cannot join: it is named and
// skipped, and the run forwards to the others.
TEST_F(ContainerRealEngineTest, ContainerOnNetworkNoneIsSkipped) {
  auto image = engine_.BusyboxImage();
  ASSERT_TRUE(image.ok()) << image.error().Message();
  const std::string name = engine_.UniqueName("none");
  ContainerOptions odd;
  odd.image = *image;
  odd.name = name;
  odd.labels = labels();
  odd.network = "none";
  odd.command = {"sleep", "3600"};
  auto none = engine_.RunContainer(odd);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  std::string a = backend("A");
  ASSERT_FALSE(a.empty());
  run(labelFilter());
  ASSERT_NO_FATAL_FAILURE(waitForLabelRun());
  EXPECT_TRUE(waitForLog("Skipping container " + name + ": it cannot join network portlark_")) << p_->Stderr();
  EXPECT_EQ(askUntilAll(hostPort_, {"A"}), std::set<std::string>{"A"}) << p_->Stderr();
}

// A name run follows its member: out of the pool while it is stopped, back
// once it starts again.
TEST_F(ContainerRealEngineTest, NameRunFollowsItsMembersStopAndStart) {
  const std::string name = engine_.UniqueName("web");
  std::string a = backend("A", name);
  ASSERT_FALSE(a.empty());
  run("name=" + name);
  ASSERT_TRUE(p_->WaitForStdout("Forwarding", std::chrono::seconds(60))) << p_->Stderr();
  ASSERT_TRUE(Eventually([&] { return recorder_->EventsOpen(); }, std::chrono::seconds(30))) << p_->Stderr();
  ASSERT_EQ(askUntilAll(hostPort_, {"A"}), std::set<std::string>{"A"}) << p_->Stderr();
  ASSERT_TRUE(engine_.KillContainer(a).ok());
  ASSERT_TRUE(waitForLog("Removed " + a + " :80")) << p_->Stderr();
  auto started = RunDocker({"start", a});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(waitForLog("Added " + a + " ")) << p_->Stderr();
  EXPECT_EQ(askUntilAll(hostPort_, {"A"}), std::set<std::string>{"A"}) << p_->Stderr();
}

// docker stop sends SIGTERM and waits out the grace period (the replier, as
// process 1, ignores SIGTERM and keeps answering): the container leaves the
// pool at the signal, not at its death, so no new connection reaches it.
TEST_F(ContainerRealEngineTest, StoppingContainerLeavesThePoolAtItsStopSignal) {
  if (RealEngineIsPodman()) {
    GTEST_SKIP() << "drain at the stop signal: Podman 4.3 sends no event for a docker stop before the container "
                    "dies, and its kill events name no signal (the container leaves at its death)";
  }
  std::string a = backend("A"), b = backend("B");
  ASSERT_FALSE(a.empty() || b.empty());
  run(labelFilter(), {"--policy", "round_robin"});
  ASSERT_NO_FATAL_FAILURE(waitForLabelRun());
  ASSERT_EQ(askUntilAll(hostPort_, {"A", "B"}), (std::set<std::string>{"A", "B"})) << p_->Stderr();
  auto stop = std::async(std::launch::async, [&] { return RunDocker({"stop", "--time", "6", a}); });
  // Well before the grace period ends.
  ASSERT_TRUE(p_->WaitForStderr("Removed " + a + " :80", std::chrono::seconds(4))) << p_->Stderr();
  auto running = engine_.ContainerRunning(a);
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(*running) << "A died before the test could see it drained";
  EXPECT_EQ(replies(hostPort_, 6), std::vector<std::string>(6, "B")) << p_->Stderr();
  EXPECT_EQ(stop.get().status, 0);
}

// Fifty backends killed at once while clients keep connecting: the
// balancer learns of every death within a second of the die events, so no
// connection fails after that.
TEST_F(ContainerRealEngineTest, BurstOfDeathsUnderLoadLosesNoConnectionAfterASecond) {
  constexpr int kDying = 50;
  // Made a few at a time: fifty threads at once were refused now and then
  // (EAGAIN) in the 32-bit build on a loaded machine.
  constexpr int kAtOnce = 10;
  std::vector<std::string> dying;
  for (int first = 0; first < kDying; first += kAtOnce) {
    std::vector<std::future<std::string>> made;
    for (int i = first; i < std::min(kDying, first + kAtOnce); ++i) {
      made.push_back(std::async(std::launch::async, [this, i] { return backend("D" + std::to_string(i)); }));
    }
    for (auto& f : made) dying.push_back(f.get());
  }
  std::string a = backend("A"), b = backend("B");
  ASSERT_FALSE(a.empty() || b.empty());
  for (const auto& id : dying) ASSERT_FALSE(id.empty());
  run(labelFilter(), {"--policy", "round_robin"});
  ASSERT_NO_FATAL_FAILURE(waitForLabelRun());
  auto seen = askUntilAll(hostPort_, {"A", "B"}, 600);
  ASSERT_TRUE(seen.count("A") && seen.count("B")) << p_->Stderr();

  // The load: clients one after another, each reply or failure stamped.
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<Clock::time_point> failures;
  size_t answered = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      while (!stop) {
        std::string r = ask(hostPort_);
        std::lock_guard hold(mu);
        if (r.empty()) {
          failures.push_back(Clock::now());
        } else {
          ++answered;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<std::string> kill{"kill"};
  kill.insert(kill.end(), dying.begin(), dying.end());
  // A bound for a hang only: on a loaded 2-core machine the daemon took more
  // than a minute to kill fifty, and no connection may fail either way.
  auto killed = RunDocker(kill, std::chrono::minutes(3));
  // Every die event is in once the kill returns.
  const auto diesIn = Clock::now();
  EXPECT_EQ(killed.status, 0) << killed.err;
  std::this_thread::sleep_for(std::chrono::seconds(4));
  stop = true;
  for (auto& t : clients) t.join();

  size_t late = 0;
  for (auto t : failures) late += t > diesIn + std::chrono::seconds(1);
  EXPECT_EQ(late, 0u) << failures.size() << " failed and " << answered << " answered in all\n" << p_->Stderr();
  EXPECT_GT(answered, 0u);
  for (const auto& id : dying) EXPECT_TRUE(p_->Stderr().find("Removed " + id + " :80") != std::string::npos) << id;
}

}  // namespace
}  // namespace portlark::testing
