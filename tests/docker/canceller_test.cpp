// Cancelling a group of requests from another thread: those waiting on a
// daemon that does not answer end at once, later ones are never sent, and
// clients outside the group are untouched.
#include "docker/canceller.h"
#include "docker/client.h"

#include "support/fake_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace portlark::docker {
namespace {

using testing::FakeEngine;
using testing::Reply;

std::shared_ptr<Client> connect(const FakeEngine& engine) {
  auto made = Client::New(Config{engine.DockerHost(), "1.41", ""});
  EXPECT_TRUE(made.ok()) << made.error().Message();
  return made.ok() ? *made : nullptr;
}

TEST(CancellerTest, CancelEndsRequestsInFlightAndRefusesLaterOnes) {
  FakeEngine engine;
  engine.On("GET", "/networks/n1", Reply::Hang());
  engine.On("POST", "/networks/n1/disconnect", Reply::Hang());
  engine.On("GET", "/events", Reply::Hang());  // not even a header
  engine.On("GET", "/containers/c1/json", Reply::Json(200, R"({"Id":"c1"})"));
  auto plain = connect(engine);
  ASSERT_TRUE(plain);
  auto canceller = std::make_shared<Canceller>();
  // Deadlines far beyond the test's waits: only Cancel() can end these.
  auto grouped = plain->WithCanceller(canceller);
  auto shortened = grouped->WithTimeout(std::chrono::minutes(5));
  const std::string cancelled = "The request to the Docker daemon at " + engine.DockerHost() + " was cancelled.";

  struct Case {
    const char* name;
    std::function<util::Status()> call;
  };
  const Case inFlight[] = {
      {"inspect", [&]() -> util::Status {
         auto r = grouped->NetworkInspectById("n1");
         return r ? util::Status() : r.error();
       }},
      {"disconnect through a client with a deadline of its own",
       [&] { return shortened->NetworkDisconnect("n1", "c1", true); }},
      {"event stream before its header", [&]() -> util::Status {
         auto r = grouped->Events();
         return r ? util::Status() : r.error();
       }},
  };
  std::vector<std::future<util::Status>> running;
  for (const auto& c : inFlight) running.push_back(std::async(std::launch::async, c.call));
  ASSERT_TRUE(engine.WaitForRequests(3));
  for (auto& r : running) EXPECT_EQ(r.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  canceller->Cancel();
  EXPECT_TRUE(canceller->Cancelled());
  for (size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(inFlight[i].name);
    ASSERT_EQ(running[i].wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto status = running[i].get();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().Message(), cancelled);
    EXPECT_TRUE(IsCancelled(status.error()));
    EXPECT_FALSE(IsDeadlineExceeded(status.error()));
  }

  // Later requests of the group, also through clients made from it since,
  // fail without reaching the daemon.
  engine.ClearRequests();
  auto later = grouped->ContainerInspectById("c1");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().Message(), cancelled);
  auto derived = grouped->WithTimeout(std::chrono::seconds(1))->ContainerInspectById("c1");
  ASSERT_FALSE(derived.ok());
  EXPECT_TRUE(IsCancelled(derived.error()));
  EXPECT_TRUE(engine.Requests().empty());

  // The client outside the group, and a new group, are untouched.
  auto outside = plain->ContainerInspectById("c1");
  EXPECT_TRUE(outside.ok()) << outside.error().Message();
  auto fresh = plain->WithCanceller(std::make_shared<Canceller>())->ContainerInspectById("c1");
  EXPECT_TRUE(fresh.ok()) << fresh.error().Message();
}

// Whether a cut may leave something behind: a request that makes or
// changes something counts while it runs, one that reads does not.
TEST(CancellerTest, TellsWhetherARequestThatChangesSomethingIsRunning) {
  FakeEngine engine;
  engine.On("GET", "/containers/c1/json", Reply::Hang());
  engine.On("POST", "/containers/create", Reply::Hang());
  auto plain = connect(engine);
  ASSERT_TRUE(plain);
  struct Case {
    const char* name;
    std::function<util::Status(Client&)> call;
    bool changes;
  };
  const Case cases[] = {
      {"an inspect", [](Client& c) -> util::Status {
         auto r = c.ContainerInspectById("c1");
         return r ? util::Status() : r.error();
       }, false},
      {"a create", [](Client& c) -> util::Status {
         auto r = c.ContainerCreateFrom(ContainerCreate{});
         return r ? util::Status() : r.error();
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.ClearRequests();
    auto canceller = std::make_shared<Canceller>();
    auto grouped = plain->WithCanceller(canceller);
    EXPECT_FALSE(canceller->ChangeInFlight());
    auto running = std::async(std::launch::async, [&] { return c.call(*grouped); });
    ASSERT_TRUE(engine.WaitForRequests(1));
    EXPECT_EQ(canceller->ChangeInFlight(), c.changes);
    canceller->Cancel();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(IsCancelled(running.get().error()));
    EXPECT_FALSE(canceller->ChangeInFlight()) << "a request that ended still counts";
  }
}

// A stream of the group that is already flowing ends too, as by its own
// Cancel().
TEST(CancellerTest, CancelEndsAnOpenStreamOfTheGroup) {
  FakeEngine engine;
  auto events = testing::StreamHandle::Make();
  engine.On("GET", "/events", Reply::Held(events));
  auto plain = connect(engine);
  ASSERT_TRUE(plain);
  auto canceller = std::make_shared<Canceller>();
  auto stream = plain->WithCanceller(canceller)->Events();
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  auto next = std::async(std::launch::async, [&] { return (*stream)->Next(); });
  ASSERT_TRUE(events->WaitOpened());
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  canceller->Cancel();
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto ended = next.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(IsCancelled(ended.error()));
  EXPECT_TRUE(events->WaitClientGone());
}

}  // namespace
}  // namespace portlark::docker
