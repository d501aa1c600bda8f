// The update service where only Linux can show it: accepting with the
// open-file limit lowered (setrlimit, in this process or in a forked child),
// and its places taken by crawling bodies at such a limit.
#include "update_service/update_service.h"

#include "balancer/balancer.h"
#include "update_service/message.h"
#include "update_service_fixture.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace portlark::balancer::updatetest {
namespace {

// Out of file descriptors, accept fails; the service must log it, wait and
// try again rather than stop.
TEST_F(UpdateService, AcceptSurvivesRunningOutOfFileDescriptors) {
  LogCapture log;
  // Served once before descriptors run out: the sanitizers' type checks
  // need descriptors of their own the first time they meet a type.
  // That connection stays open: its descriptor closing later would leave
  // one free for the accept.
  util::Log("warming up");
  Client warm(port_);
  ASSERT_EQ(withoutDate(warm.Exchange(post(addition("warm")))), kOk);
  Client client(port_, /*connectNow=*/false);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  {
    // No new descriptor can be made: the lowest free one is at the limit.
    int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    client.Connect();  // the kernel completes the handshake; accept cannot
    const std::string retry = ": Too many open files; retrying in ";
    std::vector<int> taken;  // descriptors that came free meanwhile
    for (int i = 0; i < 500 && !log.Has(retry + "10ms"); ++i) {
      for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : taken) ::close(fd);
    EXPECT_TRUE(log.Has("accept tcp [::]:" + std::to_string(port_) + retry + "5ms") ||
                log.Has("accept tcp 0.0.0.0:" + std::to_string(port_) + retry + "5ms"));
    EXPECT_TRUE(log.Has(retry + "10ms"));  // the wait doubles
  }
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(withoutDate(client.Exchange(post(addition("late")))), kOk);
  EXPECT_EQ(balancer_->Snapshot().Len(), 4u);  // a, b, warm, late
}

// An update service with its default deadlines and cap in a forked child
// whose open-file limit is `nofile`, on a port the system picks; killed by
// its process id when this goes.
class ChildService {
 public:
  explicit ChildService(rlim_t nofile) {
    int portPipe[2];
    if (::pipe(portPipe) != 0) return;
    pid_ = ::fork();
    if (pid_ < 0) return;
    if (pid_ == 0) {
      ::close(portPipe[0]);
      rlimit tight{nofile, nofile};
      if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) ::_exit(2);
      util::SetLogSinkForTesting([](std::string_view) {});
      auto balancer = Balancer::New(0, {}, "random");
      Service service(balancer->Updates());
      std::thread reporter([&] {
        while (service.ListeningPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int64_t port = service.ListeningPort();
        (void)!::write(portPipe[1], &port, sizeof port);
      });
      (void)service.Run(0);
      ::_exit(3);
    }
    ::close(portPipe[1]);
    if (::read(portPipe[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(portPipe[0]);
  }
  ~ChildService() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildService(const ChildService&) = delete;
  ChildService& operator=(const ChildService&) = delete;

  // 0 when the child did not listen.
  int64_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int64_t port_ = 0;
};

std::string controllerUpdate(int i) {
  return request("POST", WriteMessage({{"c" + std::to_string(i), "h", 80}, false}), "Connection: close\r\n");
}
const std::string kOkThenClose = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The controller's updates, one short request per connection, get through
// while hundreds of idle connections are held, in a process whose
// open-file limit would otherwise be spent on them: the service runs in a
// child with a limit of 256 descriptors.
TEST(UpdateServiceCap, UpdatesGetThroughHundredsOfIdleConnections) {
  ChildService child(256);
  const int64_t port = child.Port();
  ASSERT_NE(port, 0) << "the service in the child did not listen";

  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 400; ++i) {
    held.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(held.back()->Connected()) << i;
  }
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Client controller(port);
    ASSERT_TRUE(controller.Connected());
    ASSERT_EQ(withoutDate(controller.Exchange(controllerUpdate(i))), kOkThenClose);
  }
}

// Every place of the service (64 at 256 descriptors) taken by a body that
// crawls, a byte every 5 s, well inside the 30 s between bytes: once their
// first 10 s have passed they have fallen below the least rate and are
// cut, and the controller's update gets in. Without the rate they would
// hold every place for as long as they liked.
TEST(UpdateServiceCap, CrawlingBodiesCannotLockUpdatesOut) {
  ChildService child(256);
  const int64_t port = child.Port();
  ASSERT_NE(port, 0) << "the service in the child did not listen";
  constexpr int kPlaces = 256 / 4;

  std::vector<std::unique_ptr<Client>> crawlers;
  for (int i = 0; i < kPlaces; ++i) {
    crawlers.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(crawlers.back()->Connected()) << i;
    crawlers.back()->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{");
  }
  const auto start = std::chrono::steady_clock::now();
  std::jthread trickler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (int slept = 0; slept < 50 && !stop.stop_requested(); ++slept) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      for (auto& c : crawlers) (void)testing::SendSomeWithin(c->Fd(), " ", std::chrono::milliseconds(10));
    }
  });

  // Staged: every place is busy, so a newcomer is closed at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    Client probe(port);
    ASSERT_TRUE(probe.Connected());
    EXPECT_TRUE(probe.ClosedByServer()) << "the crawling bodies did not take every place";
  }

  // Tried once a second for 20 s, twice the grace.
  bool through = false;
  for (int i = 0; i < 20 && !through; ++i) {
    Client controller(port);
    if (controller.Connected()) through = withoutDate(controller.Exchange(controllerUpdate(i))) == kOkThenClose;
    if (!through) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(through) << "no update got in within 20 s";
  // Not before the grace.
  EXPECT_GE(waited, std::chrono::seconds(9));
  trickler.request_stop();
  trickler.join();
  int closed = 0;
  for (auto& c : crawlers) closed += c->ClosedByServer();
  EXPECT_EQ(closed, kPlaces);
}

}  // namespace
}  // namespace portlark::balancer::updatetest
