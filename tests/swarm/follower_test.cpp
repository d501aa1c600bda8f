// The follower of a Swarm service against a fake engine: it lists at its
// interval however many events come, lists at once when the event stream
// was lost and reopened (with the same filter), and stops without a list
// after Stop().
#include "swarm/follower.h"

#include "support/fake_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace portlark::swarm {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::Reply;
using testing::StreamHandle;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

const char* const kEvent = R"({"Type":"service","Action":"update","Actor":{"ID":"s1"}})"
                           "\n";

class FollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = docker::Client::New(docker::Config{engine_.DockerHost(), "1.41", ""});
    ASSERT_TRUE(made.ok()) << made.error().Message();
    client_ = *made;
  }

  // The stream the follower starts with, as set-up subscribes it.
  std::unique_ptr<docker::JsonStream> open(std::shared_ptr<StreamHandle> handle) {
    engine_.On("GET", "/events", Reply::Held(handle));
    auto opened = client_->EventsOf({"service", "node"});
    EXPECT_TRUE(opened.ok()) << opened.error().Message();
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  FakeEngine engine_;
  std::shared_ptr<docker::Client> client_;
  std::atomic<int> lists_{0};
};

TEST_F(FollowerTest, ListsOncePerIntervalHoweverManyEventsCome) {
  auto handle = StreamHandle::Make();
  constexpr auto kInterval = 200ms;
  Follower follower(client_, [this] { ++lists_; }, kInterval);
  follower.Start(open(handle));
  ASSERT_TRUE(handle->WaitOpened());
  ASSERT_TRUE(eventually([&] { return lists_ >= 1; }));

  // A burst of events: the lists keep their pace. The bound allows for a
  // loaded machine's late wake-ups, never for a list per event.
  const int before = lists_;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) handle->Push(kEvent);
  std::this_thread::sleep_for(1s);
  const auto window = std::chrono::steady_clock::now() - start;
  const int during = lists_ - before;
  EXPECT_LE(during, static_cast<int>(window / kInterval) + 1);
  EXPECT_GE(during, 1);  // still listing

  follower.Stop();
  const int stopped = lists_;
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_EQ(lists_, stopped);
}

TEST_F(FollowerTest, ListsAtOnceAfterTheStreamIsOpenedAgain) {
  auto first = StreamHandle::Make();
  // Long enough that only the reconnect brings a list.
  Follower follower(client_, [this] { ++lists_; }, std::chrono::minutes(10), 10ms, 40ms);
  follower.Start(open(first));
  ASSERT_TRUE(first->WaitOpened());
  engine_.ClearRequests();
  // A manager that restarts: the stream is cut and the first tries to open
  // it again are refused.
  auto second = StreamHandle::Make();
  engine_.On("GET", "/events", std::vector<Reply>{Reply::Json(500, R"({"message":"restarting"})"),
                                                   Reply::Json(500, R"({"message":"restarting"})"),
                                                   Reply::Held(second)});
  first->Cut();
  ASSERT_TRUE(second->WaitOpened());
  ASSERT_TRUE(eventually([&] { return lists_ == 1; }));
  auto reopens = engine_.Requests("GET", "/events");
  ASSERT_EQ(reopens.size(), 3u);
  for (const auto& r : reopens) EXPECT_EQ(r.query.at("filters"), R"({"type":{"service":true,"node":true}})");
  follower.Stop();
  EXPECT_EQ(lists_, 1);
}

TEST_F(FollowerTest, StopEndsAHeldStreamAndTheWaitsAtOnce) {
  auto handle = StreamHandle::Make();
  Follower follower(client_, [this] { ++lists_; }, std::chrono::minutes(10));
  follower.Start(open(handle));
  ASSERT_TRUE(handle->WaitOpened());
  follower.Stop();  // returns: neither the read nor the list's wait holds it
  EXPECT_TRUE(handle->WaitClientGone(10s));
  EXPECT_EQ(lists_, 0);
  follower.Stop();  // idempotent
}

}  // namespace
}  // namespace portlark::swarm
