// The update service where only Linux can show it: accepting with the
// open-file limit lowered (setrlimit, in this process or in a forked child).
#include "balancer/update_service.h"

#include "balancer/balancer.h"
#include "balancer/message.h"
#include "update_service_fixture.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The controller's updates, one short request per connection, get through
// while hundreds of idle connections are held, in a process whose
// open-file limit would otherwise be spent on them: the service runs in a
// child with a limit of 256 descriptors.
TEST(UpdateServiceCap, UpdatesGetThroughHundredsOfIdleConnections) {
  int portPipe[2];
  ASSERT_EQ(::pipe(portPipe), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(portPipe[0]);
    rlimit tight{256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) ::_exit(2);
    util::SetLogSinkForTesting([](std::string_view) {});
    auto balancer = Balancer::New(0, {}, "random");
    Service service(*balancer);
    std::thread reporter([&] {
      while (service.ListeningPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      int64_t port = service.ListeningPort();
      (void)!::write(portPipe[1], &port, sizeof port);
    });
    (void)service.Run(0);
    ::_exit(3);
  }
  ::close(portPipe[1]);
  int64_t port = 0;
  bool gotPort = ::read(portPipe[0], &port, sizeof port) == sizeof port;
  ::close(portPipe[0]);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  ASSERT_TRUE(gotPort) << "the service in the child did not listen";

  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 400; ++i) {
    held.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(held.back()->Connected()) << i;
  }
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Client controller(port);
    ASSERT_TRUE(controller.Connected());
    auto answer = controller.Exchange(
        request("POST", WriteMessage({{"c" + std::to_string(i), "h", 80}, false}), "Connection: close\r\n"));
    ASSERT_EQ(withoutDate(answer), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

}  // namespace
}  // namespace portlark::balancer::updatetest
