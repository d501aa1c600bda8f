// The named-pipe way to the daemon: a pipe of the test's own, served by the
// fake engine or held busy by hand.
#include "docker/client.h"
#include "docker/connection.h"
#include "docker/named_pipe.h"
#include "support/fake_engine.h"
#include "support/pipe_listener_windows.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace portlark::docker {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using testing::FakeEngine;
using testing::Reply;

std::string hostOf(std::string pipePath) {
  std::replace(pipePath.begin(), pipePath.end(), '\\', '/');
  return "npipe://" + pipePath;
}

// Requests arrive over the pipe as sent, and answers and daemon errors are
// read back from it.
TEST(NamedPipeTest, RequestsAndAnswersCrossThePipe) {
  FakeEngine engine;  // on Windows: a named pipe
  ASSERT_EQ(engine.DockerHost().rfind("npipe:////./pipe/portlark-fake-engine-", 0), 0u) << engine.DockerHost();
  engine.On("GET", "/images/json", Reply::Json(200, R"([{"RepoTags":["a:1"]}])"));
  engine.On("POST", "/networks/create", Reply::Json(500, R"({"message":"pool overlaps"})"));
  auto client = Client::New(Config{engine.DockerHost(), "1.41", ""});
  ASSERT_TRUE(client.ok()) << client.error().Message();

  for (int round = 0; round < 3; ++round) {  // one connection after another
    auto images = (*client)->ImageList();
    ASSERT_TRUE(images.ok()) << images.error().Message();
    ASSERT_EQ(images->size(), 1u);
    EXPECT_EQ((*images)[0].repoTags, std::vector<std::string>{"a:1"});
  }
  auto created = (*client)->NetworkCreate("n");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().Message(), "Error response from daemon: pool overlaps");

  auto requests = engine.Requests("POST", "/networks/create");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1.41/networks/create");
  EXPECT_EQ(requests[0].Json().at("Name"), "n");
  EXPECT_EQ(engine.Requests("GET", "/images/json").size(), 3u);
}

// Many threads at once find the only waiting instance taken by another and
// wait for the next, as clients of Docker Desktop do.
TEST(NamedPipeTest, ConcurrentRequestsWaitForAFreeInstance) {
  FakeEngine engine;
  engine.On("GET", "/images/json", Reply::Json(200, "[]"));
  auto client = Client::New(Config{engine.DockerHost(), "1.41", ""});
  ASSERT_TRUE(client.ok());
  std::vector<std::future<bool>> runs;
  for (int i = 0; i < 16; ++i) {
    runs.push_back(std::async(std::launch::async, [&] {
      bool ok = true;
      for (int j = 0; j < 5; ++j) ok = ok && (*client)->ImageList().ok();
      return ok;
    }));
  }
  for (auto& r : runs) EXPECT_TRUE(r.get());
  EXPECT_EQ(engine.Requests("GET", "/images/json").size(), 80u);
}

// No such pipe: the daemon is not there, and that is known at once.
TEST(NamedPipeTest, MissingPipeIsNoDaemon) {
  const std::string host = "npipe:////./pipe/portlark-nobody-serves-this";
  auto client = Client::New(Config{host, "1.41", ""});
  ASSERT_TRUE(client.ok());
  auto before = Clock::now();
  auto images = (*client)->ImageList();
  auto took = Clock::now() - before;
  ASSERT_FALSE(images.ok());
  EXPECT_EQ(images.error().Message(), "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?");
  // Not the busy wait: that would take kBusyPipeWait.
  EXPECT_LT(took, kBusyPipeWait / 2);
}

// Both instances held by clients: the next client waits until one is free,
// and gives up at its deadline when none ever is. (The pipe itself never
// goes away meanwhile: one instance stays.)
TEST(NamedPipeTest, BusyPipeIsWaitedForUntilTheDeadline) {
  const std::string path = testing::UniquePipePath("busy");
  auto instance = [&] {
    return ::CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 2, 4096, 4096, 0, nullptr);
  };
  HANDLE server = instance();
  HANDLE other = instance();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  asio::io_context io;
  NamedPipe first(io), blocker(io);
  ASSERT_FALSE(OpenNamedPipe(first, path)) << "a free instance";
  ASSERT_FALSE(OpenNamedPipe(blocker, path)) << "the other free instance";

  struct Case {
    const char* name;
    std::chrono::milliseconds freedAfter;  // 0: never
  };
  for (const Case& c : {Case{"freed meanwhile", std::chrono::milliseconds(300)},
                        Case{"never freed", std::chrono::milliseconds(0)}}) {
    SCOPED_TRACE(c.name);
    std::thread freer;
    if (c.freedAfter.count() > 0) {
      freer = std::thread([&] {
        std::this_thread::sleep_for(c.freedAfter);
        // The server lets go of the held instance and makes a new one.
        ::CloseHandle(server);
        server = instance();
      });
    }
    NamedPipe second(io);
    auto before = Clock::now();
    auto ec = OpenNamedPipe(second, path, before + std::chrono::milliseconds(1500));
    auto took = Clock::now() - before;
    if (freer.joinable()) freer.join();
    if (c.freedAfter.count() > 0) {
      EXPECT_FALSE(ec) << ec.value() << " " << ec.message();
      EXPECT_GE(took, c.freedAfter);
    } else {
      EXPECT_EQ(ec, boost::system::errc::timed_out) << ec.message();
      EXPECT_GE(took, std::chrono::milliseconds(1400));
      EXPECT_LT(took, kBusyPipeWait);
    }
  }
  ::CloseHandle(server);
  ::CloseHandle(other);
}

// The server going away is the end of the stream, as with a socket.
TEST(NamedPipeTest, ServerGoneIsTheEndOfTheStream) {
  asio::io_context io;
  const std::string path = testing::UniquePipePath("ends");
  testing::PipeListener listener(io, path);
  listener.Start([&](asio::windows::stream_handle h) {
    auto held = std::make_shared<asio::windows::stream_handle>(std::move(h));
    asio::async_write(*held, asio::buffer("hello", 5), [held](boost::system::error_code, size_t) {
      boost::system::error_code ignored;
      held->close(ignored);
    });
  });
  std::thread serving([&] { io.run_for(std::chrono::seconds(10)); });
  asio::io_context mine;
  NamedPipe pipe(mine);
  ASSERT_FALSE(OpenNamedPipe(pipe, path));
  std::string got(5, '\0');
  boost::system::error_code ec;
  asio::read(pipe, asio::buffer(got), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, "hello");
  char more;
  pipe.read_some(asio::buffer(&more, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  io.stop();
  serving.join();
}

TEST(NamedPipeTest, DefaultHostIsDockerDesktopsPipe) {
  EXPECT_STREQ(kDefaultHost, "npipe:////./pipe/docker_engine");
  auto parsed = ParseHost(kDefaultHost, false);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->kind, DaemonAddress::Kind::kNamedPipe);
  EXPECT_EQ(parsed->path, "\\\\.\\pipe\\docker_engine");
  EXPECT_EQ(hostOf("\\\\.\\pipe\\docker_engine"), kDefaultHost);
}

}  // namespace
}  // namespace portlark::docker
