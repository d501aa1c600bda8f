// The event monitor as the program runs it: events from a fake engine's held
// event stream, the requests each one causes, the updates that reach a fake
// of the balancer container's update port, and the log lines.
#include "support/container_fixture.h"
#include "support/metrics_line.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace portlark::testing {
namespace {

namespace json = boost::json;

constexpr const char* kEnded = "The Docker event stream ended.";

// A label-filtered run that is past set-up and follows the events; the
// update port is faked where the program published it.
class MonitorTest : public ::testing::Test {
 protected:
  // Starts `portlark [options] 8080 80 <filter>`; the update port fake
  // answers with `answer` and listens on `updateAddress`.
  void start(const std::string& filter = "label=tier=web", std::vector<std::string> options = {},
             FakeUpdatePort::Answer answer = {}, const std::string& updateAddress = "127.0.0.1") {
    if (!e_) e_ = std::make_unique<ContainerModeEngine>();
    e_->ServeUpdatePorts(false);
    e_->Add({"c1", "10.0.0.1", {{"tier", "web"}}});
    options.insert(options.end(), {"8080", "80", filter});
    p_ = e_->Run(options);
    // Served from the balancer container's creation on, as the engine
    // publishes it.
    int port = e_->UpdatePort();
    ASSERT_NE(port, 0) << p_->Stdout() << p_->Stderr();
    update_ = std::make_unique<FakeUpdatePort>(updateAddress, port, std::move(answer));
    ASSERT_EQ(update_->Error(), "");
    ASSERT_TRUE(p_->WaitForStdout("Forwarding")) << p_->Stdout() << p_->Stderr();
    ASSERT_TRUE(e_->WaitFor("GET", "/events")) << p_->Stdout() << p_->Stderr();
    ASSERT_TRUE(e_->Events().WaitOpened());
  }

  // A fresh run for the next row of a table; the program goes first, since
  // it talks to both fakes.
  void reset() {
    marks_ = 0;
    p_.reset();
    update_.reset();
    e_.reset();
  }
  void TearDown() override { reset(); }

  void push(const std::string& value) { e_->Events().Push(value); }

  // Ends the stream and waits until the monitor has logged it, so every
  // event before it has been handled (the update posts may still be on
  // their way).
  void endAndSettle() {
    e_->Events().End();
    ASSERT_TRUE(p_->WaitForStderr(kEnded)) << p_->Stderr() << "\nrunning: " << p_->Running();
  }

  std::vector<std::string> log() const { return LogLines(p_->Stderr()); }
  bool logHas(const std::string& line) const {
    auto lines = log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool waitForLog(const std::string& line) const {
    return Eventually([&] { return logHas(line); });
  }

  long count(const std::string& line) const {
    auto lines = log();
    return std::count(lines.begin(), lines.end(), line);
  }
  // Starts and kills the marker container c6 (no health check) in turn and
  // waits for that mark's own line ("Added"/"Removed", counted, not an
  // earlier one of the same text): every event before it has been handled,
  // a start's re-join included.
  bool settle() {
    e_->Add({"c6", "10.0.0.6", {{"tier", "web"}}});
    push(ContainerEvent(marks_ % 2 ? "die" : "start", "c6"));
    ++marks_;
    const std::string line = marks_ % 2 ? "Added c6 10.0.0.6:80" : "Removed c6 :80";
    const long times = (marks_ + 1) / 2;
    return Eventually([&] { return count(line) == times; });
  }
  int marks_ = 0;  // settle()'s so far

  // What the update port's answers use lives here, not in the test body:
  // the fake's threads may still run an answer until TearDown stops them.
  Gate gate_;
  std::atomic<int> seen_{0};

  std::unique_ptr<ContainerModeEngine> e_;
  std::unique_ptr<ChildProcess> p_;
  std::unique_ptr<FakeUpdatePort> update_;
};

// The same start and die, in the forms that engines have sent.
// The removal goes out first and needs no inspect: the container may be gone.
TEST_F(MonitorTest, StartThenDieConnectsAddsThenRemovesAndDisconnects) {
  struct Case {
    const char* name;
    std::string start;
    std::string die;
  };
  const Case cases[] = {
      {"legacy and current fields", ContainerEvent("start", "c3"), ContainerEvent("die", "c3")},
      // From API 1.52 on there is no "status" and no "id".
      {"current fields only", R"({"Type":"container","Action":"start","Actor":{"ID":"c3","Attributes":{}}})",
       R"({"Type":"container","Action":"die","Actor":{"ID":"c3","Attributes":{"exitCode":"0"}}})"},
      {"keys in other case", R"({"STATUS":"start","ID":"c3","type":"container"})",
       R"({"Status":"die","Id":"c3","TYPE":"container"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    start();
    e_->Add({"c3", "10.0.0.3", {{"tier", "web"}, {"other", "x"}}});

    push(c.start);
    ASSERT_TRUE(update_->WaitForPosts(1)) << p_->Stderr();
    EXPECT_EQ(e_->RoutesAfterEvents(), (std::vector<std::string>{"GET /containers/c3/json", "POST /networks/net-1/connect",
                                                                "GET /containers/c3/json"}));
    auto added = update_->Posts()[0];
    EXPECT_EQ(added.method, "POST");
    EXPECT_EQ(added.target, "/");
    EXPECT_EQ(added.contentType, "application/json");
    EXPECT_EQ(added.body, R"({"Endpoint":{"Id":"c3","Ip":"10.0.0.3","Port":80},"Remove":false})" "\n");
    EXPECT_TRUE(waitForLog("Added c3 10.0.0.3:80")) << p_->Stderr();

    push(c.die);
    ASSERT_TRUE(update_->WaitForPosts(2)) << p_->Stderr();
    ASSERT_TRUE(e_->WaitFor("POST", "/networks/net-1/disconnect"));
    EXPECT_EQ(e_->RoutesAfterEvents(),
              (std::vector<std::string>{"GET /containers/c3/json", "POST /networks/net-1/connect", "GET /containers/c3/json",
                                        "POST /networks/net-1/disconnect"}));
    auto disconnect = e_->Engine().Requests("POST", "/networks/net-1/disconnect");
    ASSERT_EQ(disconnect.size(), 1u);
    EXPECT_EQ(disconnect[0].Json(), (json::value{{"Container", "c3"}, {"Force", false}}));
    EXPECT_EQ(update_->Posts()[1].body, R"({"Endpoint":{"Id":"c3","Ip":"","Port":80},"Remove":true})" "\n");
    EXPECT_TRUE(waitForLog("Removed c3 :80")) << p_->Stderr();
  }
}

// Only the run's own balancer container may be told of changes: each update
// carries the token that container was given.
TEST_F(MonitorTest, UpdatesCarryTheTokenGivenToTheBalancerContainer) {
  start();
  const std::string token = e_->UpdateToken();
  ASSERT_FALSE(token.empty()) << e_->CreateRequest();
  e_->Add({"c3", "10.0.0.3", {{"tier", "web"}}});
  push(ContainerEvent("start", "c3"));
  push(ContainerEvent("die", "c3"));
  ASSERT_TRUE(update_->WaitForPosts(2)) << p_->Stderr();
  for (const auto& post : update_->Posts()) {
    SCOPED_TRACE(post.body);
    EXPECT_EQ(post.authorization, "Bearer " + token);
  }
}

TEST_F(MonitorTest, OnlyContainersWithTheLabelAndValueAreFollowed) {
  start();
  const FakeContainer ignored[] = {
      {"other-value", "10.0.0.4", {{"tier", "db"}}},
      {"key-only", "10.0.0.5", {{"tier", ""}}},
      {"key-case", "10.0.0.6", {{"Tier", "web"}}},
      {"value-case", "10.0.0.7", {{"tier", "Web"}}},
      {"no-labels", "10.0.0.8", {}},
  };
  for (const auto& c : ignored) {
    e_->Add(c);
    push(ContainerEvent("start", c.id));
  }
  // Never in the pool: its end asks nothing of the daemon.
  push(ContainerEvent("die", "removed"));
  e_->Add({"match", "10.0.0.9", {{"tier", "web"}}});
  push(ContainerEvent("start", "match"));
  endAndSettle();

  ASSERT_TRUE(update_->WaitForPosts(1));
  std::vector<std::string> want;
  for (const auto& c : ignored) want.push_back("GET /containers/" + c.id + "/json");
  want.insert(want.end(), {"GET /containers/match/json", "POST /networks/net-1/connect", "GET /containers/match/json"});
  EXPECT_EQ(e_->RoutesAfterEvents(), want);
  EXPECT_TRUE(waitForLog("Added match 10.0.0.9:80")) << p_->Stderr();
  EXPECT_EQ(update_->Posts().size(), 1u);
}

TEST_F(MonitorTest, LabelValueIsSplitAtItsFirstEqualsSign) {
  start("label=tier=a=b");
  e_->Add({"only-a", "10.0.0.4", {{"tier", "a"}}});
  e_->Add({"a-is-b", "10.0.0.5", {{"tier", "a=b"}}});
  push(ContainerEvent("start", "only-a"));
  push(ContainerEvent("start", "a-is-b"));
  endAndSettle();
  ASSERT_TRUE(update_->WaitForPosts(1));
  // The balancer and a-is-b; c1 (tier=web), listed at set-up, does not match either.
  EXPECT_EQ(e_->Count("POST", "/networks/net-1/connect"), 2u);
  EXPECT_TRUE(waitForLog("Added a-is-b 10.0.0.5:80")) << p_->Stderr();
}

// The daemon's list matches a key alone with any value, and so do the
// events: the run follows one set of containers, however it learns of them.
TEST_F(MonitorTest, LabelWithoutValueMatchesTheKeyAlone) {
  start("label=tier");
  EXPECT_EQ(e_->CreateRequest().at("Cmd").as_array().back(), json::value("10.0.0.1:80:c1"));
  e_->Add({"c3", "10.0.0.3", {{"tier", ""}}});
  e_->Add({"c4", "10.0.0.4", {{"tiers", "web"}}});
  push(ContainerEvent("start", "c3"));
  push(ContainerEvent("start", "c4"));
  push(ContainerEvent("start", "c1"));  // already in the pool: nothing to tell
  endAndSettle();
  EXPECT_EQ(e_->RoutesAfterEvents(),
            (std::vector<std::string>{"GET /containers/c3/json", "POST /networks/net-1/connect", "GET /containers/c3/json",
                                      "GET /containers/c4/json", "GET /containers/c1/json"}));
  ASSERT_TRUE(update_->WaitForPosts(1));
  EXPECT_TRUE(waitForLog("Added c3 10.0.0.3:80")) << p_->Stderr();
  EXPECT_EQ(update_->Posts().size(), 1u);
}

// Only a start, an unpause or a healthy report can bring a container in;
// nothing else about a container outside the pool asks the daemon anything.
TEST_F(MonitorTest, OtherEventsCauseNoRequest) {
  start();
  e_->Add({"c3", "10.0.0.3", {{"tier", "web"}}});
  push(R"({"Type":"network","Action":"connect","status":"start","id":"n1","Actor":{"ID":"n1","Attributes":{"container":"c3"}}})");
  push(R"({"Type":"image","Action":"pull","status":"start","id":"busybox:latest"})");
  push(R"({"Type":"volume","Action":"create","Actor":{"ID":"v1"}})");
  push(R"({"Type":"Container","status":"start","id":"c3"})");  // the type is compared exactly
  for (const char* action : {"create", "kill", "stop", "destroy", "Start", "exec_start: sh"}) {
    push(ContainerEvent(action, "c3"));
  }
  endAndSettle();
  EXPECT_EQ(e_->RoutesAfterEvents(), std::vector<std::string>{});
  EXPECT_TRUE(update_->Posts().empty());
}

TEST_F(MonitorTest, ValueThatDoesNotFitAnEventIsLoggedAndSkipped) {
  start();
  e_->Add({"c3", "10.0.0.3", {{"tier", "web"}}});
  push(R"({"Type":"container","status":5,"id":"c3"})");
  push(R"({"Type":"container","Action":"start","Actor":{"ID":["c3"]}})");
  push(R"({"Type":"container","Actor":{"Attributes":{"exitCode":0}}})");
  push("[\"start\"]\n");
  push("null\n");  // fits: an event with nothing set
  push(ContainerEvent("start", "c3"));
  endAndSettle();
  ASSERT_TRUE(update_->WaitForPosts(1));
  EXPECT_TRUE(waitForLog("Added c3 10.0.0.3:80"));

  // Four decoder errors, then the added line, then the stream's end; nothing
  // else was logged.
  auto lines = log();
  EXPECT_EQ(lines.size(), 6u) << p_->Stderr();
  EXPECT_EQ(e_->RoutesAfterEvents().size(), 3u);
}

// The stream's end, however it comes, is logged once; the program goes on
// forwarding until it is interrupted.
TEST_F(MonitorTest, EndOfTheEventStreamIsLoggedOnceAndTheRunGoesOn) {
  struct Case {
    const char* name;
    std::function<void(StreamHandle&)> end;
    std::string line;  // the logged line; empty: any text
  };
  const Case cases[] = {
      {"clean end", [](StreamHandle& h) { h.End(); }, kEnded},
      {"cut", [](StreamHandle& h) { h.Cut(); }, ""},
      {"text that is not JSON", [](StreamHandle& h) {
         h.Push(R"({"Type":"container",)" "\n" R"(x})");
         h.End();
       }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    start();
    // The run tries to follow the stream again half a second later; those
    // tries fail here, quietly, so that the interrupt finds the one line
    // however long it takes to arrive.
    e_->Engine().On("GET", "/events", Reply::Json(500, R"({"message":"events unavailable"})"));
    c.end(e_->Events());
    ASSERT_TRUE(Eventually([&] { return !log().empty(); })) << p_->Stderr();
    // Still running: the interrupt path ends it normally.
    ASSERT_TRUE(WaitUntilTrapped(*p_, *e_));
    ASSERT_TRUE(p_->Running());
    p_->Signal(SIGINT);
    auto r = p_->Wait();
    EXPECT_EQ(r.status, 0);
    auto lines = LogLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    if (!c.line.empty()) {
      EXPECT_EQ(lines[0], c.line);
    }
    EXPECT_NE(lines[0], "");
    EXPECT_EQ(testing::WithoutMetricsLine(r.out), "Forwarding 8080 to 80 in containers with label=tier=web\n"
                     "OS Interrupt signal received. Performing cleanup...Done.\n");
  }
}

// Updates for one container wait for the one before them; other containers'
// updates do not wait for them.
TEST_F(MonitorTest, UpdatesForOneContainerKeepTheirOrderAndOthersGoAhead) {
  start("label=tier=web", {}, [this](const FakeUpdatePort::Post&) -> unsigned {
    if (seen_++ == 0) gate_.Wait();
    return 200;
  });
  e_->Add({"c3", "10.0.0.3", {{"tier", "web"}}});
  e_->Add({"c4", "10.0.0.4", {{"tier", "web"}}});

  push(ContainerEvent("start", "c3"));
  ASSERT_TRUE(update_->WaitForPosts(1));
  push(ContainerEvent("die", "c3"));
  ASSERT_TRUE(e_->WaitFor("POST", "/networks/net-1/disconnect"));
  // c3's removal is queued behind its held addition by now; c4's addition,
  // read after it, still goes out.
  push(ContainerEvent("start", "c4"));
  ASSERT_TRUE(update_->WaitForPosts(2)) << p_->Stderr();
  EXPECT_EQ(update_->Posts().size(), 2u);
  EXPECT_NE(update_->Posts()[1].body.find(R"("Id":"c4")"), std::string::npos) << update_->Posts()[1].body;

  gate_.Open();
  ASSERT_TRUE(update_->WaitForPosts(3));
  auto posts = update_->Posts();
  EXPECT_EQ(posts[0].body, R"({"Endpoint":{"Id":"c3","Ip":"10.0.0.3","Port":80},"Remove":false})" "\n");
  EXPECT_EQ(posts[2].body, R"({"Endpoint":{"Id":"c3","Ip":"","Port":80},"Remove":true})" "\n");
  EXPECT_TRUE(waitForLog("Removed c3 :80"));
}

TEST_F(MonitorTest, UpdateOutcomesAreLogged) {
  struct Case {
    unsigned status;
    std::string line;
  };
  const Case cases[] = {{400, "Failed: 400 Bad Request"}, {500, "Failed: 500 Internal Server Error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    reset();
    start("label=tier=web", {}, [status = c.status](const FakeUpdatePort::Post&) { return status; });
    e_->Add({"c3", "10.0.0.3", {{"tier", "web"}}});
    push(ContainerEvent("start", "c3"));
    EXPECT_TRUE(waitForLog(c.line)) << p_->Stderr();
    EXPECT_FALSE(logHas("Added c3 10.0.0.3:80"));
  }
}

TEST_F(MonitorTest, UnreachableUpdatePortIsLoggedWithTheHint) {
  start();
  update_.reset();  // nothing listens there any more
  e_->Add({"c3", "10.0.0.3", {{"tier", "web"}}});
  push(ContainerEvent("start", "c3"));
  ASSERT_TRUE(waitForLog("Set --docker-host flag to fix this.")) << p_->Stderr();
  auto lines = log();
  ASSERT_EQ(lines.size(), 2u) << p_->Stderr();
  EXPECT_NE(lines[0], "");
  EXPECT_EQ(lines[1], "Set --docker-host flag to fix this.");
}

// Once the update port has answered, the host is reachable: a failure later
// (a balancer container that restarts with its daemon) is logged without
// the advice for a host that cannot be reached.
TEST_F(MonitorTest, UpdatePortThatAnsweredBeforeFailsWithoutTheHint) {
  start();
  e_->Add({"c3", "10.0.0.3", {{"tier", "web"}}});
  push(ContainerEvent("start", "c3"));
  ASSERT_TRUE(waitForLog("Added c3 10.0.0.3:80")) << p_->Stderr();
  update_.reset();  // nothing listens there any more
  // The removal and the addition fail in turn, one after the other (one
  // container's updates keep their order).
  push(ContainerEvent("die", "c3"));
  push(ContainerEvent("start", "c3"));
  auto failures = [&] {
    auto lines = log();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l != "Added c3 10.0.0.3:80" && l != "Set --docker-host flag to fix this.";
    });
  };
  ASSERT_TRUE(Eventually([&] { return failures() >= 2; })) << p_->Stderr();
  EXPECT_FALSE(logHas("Set --docker-host flag to fix this.")) << p_->Stderr();
}

// A balancer that accepts but never answers must not hold its container's
// updates for ever.
TEST_F(MonitorTest, UpdateThatGetsNoAnswerGivesUpAndTheNextOneGoesOut) {
  start("label=tier=web", {}, [this](const FakeUpdatePort::Post&) -> unsigned {
    if (seen_++ == 0) gate_.Wait(std::chrono::seconds(60));
    return 200;
  });
  e_->Add({"c3", "10.0.0.3", {{"tier", "web"}}});
  push(ContainerEvent("start", "c3"));
  push(ContainerEvent("die", "c3"));
  const bool gaveUp = p_->WaitForStderr("Set --docker-host flag to fix this.", std::chrono::seconds(40));
  gate_.Open();
  ASSERT_TRUE(gaveUp) << p_->Stderr();
  EXPECT_FALSE(logHas("Added c3 10.0.0.3:80"));
  EXPECT_TRUE(waitForLog("Removed c3 :80")) << p_->Stderr();
}

// The balancer container's port is published before the program inside
// listens: refused meanwhile (port rules), or taken and ended unanswered
// (Docker's proxy). The run says "Forwarding" only once the update service
// answers, so the first update after it is not lost to that moment.
TEST_F(MonitorTest, ForwardingWaitsUntilTheUpdatePortAnswers) {
  struct Case {
    const char* name;
    bool late;      // nothing listens for a while
    int dropFirst;  // connections taken and ended unanswered first
    bool reset;
  };
  const Case cases[] = {
      {"refused until the program listens", true, 0, false},
      {"closed unanswered by the proxy", false, 3, false},
      {"reset by the proxy", false, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    e_ = std::make_unique<ContainerModeEngine>();
    e_->ServeUpdatePorts(false);
    e_->Add({"c1", "10.0.0.1", {{"tier", "web"}}});
    p_ = e_->Run({"8080", "80", "label=tier=web"});
    int port = e_->UpdatePort();
    ASSERT_NE(port, 0) << p_->Stderr();
    if (c.late) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(p_->Stdout(), "") << "Forwarding before anything listens on the update port";
    }
    update_ = std::make_unique<FakeUpdatePort>("127.0.0.1", port, FakeUpdatePort::Answer{}, c.dropFirst, c.reset);
    ASSERT_EQ(update_->Error(), "");
    ASSERT_TRUE(p_->WaitForStdout("Forwarding")) << p_->Stderr();
    EXPECT_EQ(update_->Dropped(), c.dropFirst);
    EXPECT_GE(update_->Gets(), 1);
    ASSERT_TRUE(e_->Events().WaitOpened());
    e_->Add({"c3", "10.0.0.3", {{"tier", "web"}}});
    push(ContainerEvent("start", "c3"));
    ASSERT_TRUE(waitForLog("Added c3 10.0.0.3:80")) << p_->Stderr();
    EXPECT_EQ(log(), std::vector<std::string>{"Added c3 10.0.0.3:80"});
  }
}

TEST_F(MonitorTest, WithDockerHostUpdatesGoToThatHost) {
  start("label=tier=web", {"--docker-host=127.0.0.2"}, {}, "127.0.0.2");
  e_->Add({"c3", "10.0.0.3", {{"tier", "web"}}});
  push(ContainerEvent("start", "c3"));
  ASSERT_TRUE(update_->WaitForPosts(1)) << p_->Stderr();
  EXPECT_TRUE(waitForLog("Added c3 10.0.0.3:80"));
}

TEST_F(MonitorTest, ManyContainersStartingAtOnceAreAllAdded) {
  start();
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back("many" + std::to_string(i));
    e_->Add({ids.back(), "10.0.1." + std::to_string(i), {{"tier", "web"}}});
  }
  for (const auto& id : ids) push(ContainerEvent("start", id));
  ASSERT_TRUE(update_->WaitForPosts(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(waitForLog("Added " + ids[i] + " 10.0.1." + std::to_string(i) + ":80")) << p_->Stderr();
  }
}

// A container that leaves is removed from the balancer whatever the daemon
// answers to its detach, and without inspecting it: after "docker rm -f" it
// is gone (the die event's detach fails, the inspect answers 404).
TEST_F(MonitorTest, ContainerThatLeavesIsRemovedWhateverItsDetachGives) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::optional<Reply> disconnect;  // the detach's answer; none: the fixture's
    size_t disconnects;
  };
  const Case cases[] = {
      {"rm -f: die, then destroy; the detach finds no container", {"die", "destroy"},
       Reply::Json(404, R"({"message":"No such container: c3"})"), 1},
      {"die while being removed", {"die"},
       Reply::Json(409, R"({"message":"removal of container c3 is already in progress"})"), 1},
      {"destroy alone", {"destroy"}, std::nullopt, 0},
      {"detach succeeds", {"die"}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    start();
    e_->Add({"c3", "10.0.0.3", {{"tier", "web"}}});
    push(ContainerEvent("start", "c3"));
    ASSERT_TRUE(update_->WaitForPosts(1)) << p_->Stderr();
    e_->Remove("c3");
    if (c.disconnect) e_->Engine().On("POST", "/networks/net-1/disconnect", *c.disconnect);
    for (const auto& action : c.events) push(ContainerEvent(action, "c3"));
    ASSERT_TRUE(update_->WaitForPosts(2)) << p_->Stderr();
    EXPECT_EQ(update_->Posts()[1].body, R"({"Endpoint":{"Id":"c3","Ip":"","Port":80},"Remove":true})" "\n");
    // The detach goes out after the removal; one still queued at the end
    // is the tear-down's, which skips a container that is gone.
    EXPECT_TRUE(Eventually([&] { return e_->Count("POST", "/networks/net-1/disconnect") >= c.disconnects; }));
    endAndSettle();
    EXPECT_TRUE(waitForLog("Removed c3 :80")) << p_->Stderr();
    EXPECT_EQ(e_->Count("POST", "/networks/net-1/disconnect"), c.disconnects);
    EXPECT_EQ(e_->Count("GET", "/containers/c3/json"), 2u);  // both for its start
    EXPECT_EQ(update_->Posts().size(), 2u);
  }
}

// A container is in the pool while it runs, is not paused and, where it has a
// health check, is healthy; it is attached from its start either way.
TEST_F(MonitorTest, PoolHoldsOnlyContainersThatCanServe) {
  start();
  // c6 has no health check; its additions show that what came before it was
  // handled.
  e_->Add({"c6", "10.0.0.6", {{"tier", "web"}}});

  e_->Add({"c5", "10.0.0.5", {{"tier", "web"}}, true, true, false, "starting"});
  push(ContainerEvent("start", "c5"));
  ASSERT_TRUE(settle()) << p_->Stderr();
  EXPECT_EQ(count("Added c5 10.0.0.5:80"), 0) << "joined before it was healthy";
  EXPECT_EQ(e_->Engine().Requests("POST", "/networks/net-1/connect").size(), 4u);  // c1, the balancer, c5, c6

  struct Step {
    const char* event;
    std::function<void(FakeContainer&)> state;
    const char* line;  // the change it makes
    int times;         // how often that line has shown by then
  };
  const Step steps[] = {
      {"health_status: healthy", [](FakeContainer& c) { c.health = "healthy"; }, "Added c5 10.0.0.5:80", 1},
      {"health_status: unhealthy", [](FakeContainer& c) { c.health = "unhealthy"; }, "Removed c5 :80", 1},
      {"health_status: healthy", [](FakeContainer& c) { c.health = "healthy"; }, "Added c5 10.0.0.5:80", 2},
      {"pause", [](FakeContainer& c) { c.paused = true; }, "Removed c5 :80", 2},
      // A healthy report while paused does not bring it back.
      {"health_status: healthy", [](FakeContainer&) {}, "Added c5 10.0.0.5:80", 2},
      {"unpause", [](FakeContainer& c) { c.paused = false; }, "Added c5 10.0.0.5:80", 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.event);
    ASSERT_TRUE(e_->Change("c5", step.state));
    push(ContainerEvent(step.event, "c5"));
    ASSERT_TRUE(settle()) << p_->Stderr();
    EXPECT_TRUE(Eventually([&] { return count(step.line) == step.times; })) << p_->Stderr();
  }
  // Paused and unhealthy containers stayed attached: the only detaches are
  // c6's, one per "die"; the last may still be on its way after its line.
  auto detaches = [&](const std::string& id) {
    auto requests = e_->Engine().Requests("POST", "/networks/net-1/disconnect");
    return std::count_if(requests.begin(), requests.end(), [&](const EngineRequest& r) {
      boost::system::error_code ec;
      auto body = json::parse(r.body, ec);
      return !ec && body.is_object() && body.as_object().if_contains("Container") &&
             body.as_object().at("Container") == json::string_view(id);
    });
  };
  EXPECT_TRUE(Eventually([&] { return detaches("c6") == marks_ / 2; })) << detaches("c6");
  EXPECT_EQ(e_->Engine().Requests("POST", "/networks/net-1/disconnect").size(), static_cast<size_t>(marks_ / 2));
}

// Podman reports health with a plain "health_status" on every probe, naming
// the health one probe late: the container's own state decides, and only a
// change of it reaches the balancer. Podman's "remove" takes it out.
TEST_F(MonitorTest, PodmanHealthReportsAreJudgedByTheContainersState) {
  start();
  e_->Add({"c6", "10.0.0.6", {{"tier", "web"}}});
  auto podman = [](const std::string& action, const std::string& id, const std::string& health) {
    json::object e{{"status", action}, {"id", id}, {"Type", "container"}, {"Action", action},
                   {"Actor", json::object{{"ID", id}, {"Attributes", json::object{{"name", "x"}}}}}};
    if (!health.empty()) e["HealthStatus"] = health;
    return json::serialize(e) + "\n";
  };

  e_->Add({"c5", "10.0.0.5", {{"tier", "web"}}, true, true, false, "starting"});
  push(podman("start", "c5", ""));
  ASSERT_TRUE(settle()) << p_->Stderr();
  EXPECT_EQ(count("Added c5 10.0.0.5:80"), 0) << "joined before it was healthy";

  struct Step {
    const char* name;
    std::function<void(FakeContainer&)> state;
    const char* reported;  // what the event says: the health before this probe
    const char* action;
    int added;    // how often "Added c5" has shown by then
    int removed;  // and "Removed c5"
  };
  const Step steps[] = {
      {"turned healthy, reported starting", [](FakeContainer& c) { c.health = "healthy"; }, "starting",
       "health_status", 1, 0},
      {"still healthy", [](FakeContainer&) {}, "healthy", "health_status", 1, 0},
      {"turned unhealthy, reported healthy", [](FakeContainer& c) { c.health = "unhealthy"; }, "healthy",
       "health_status", 1, 1},
      {"still unhealthy", [](FakeContainer&) {}, "unhealthy", "health_status", 1, 1},
      {"healthy again", [](FakeContainer& c) { c.health = "healthy"; }, "unhealthy", "health_status", 2, 1},
      {"removed", [](FakeContainer& c) { c.running = false; }, "", "remove", 2, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(e_->Change("c5", step.state));
    push(podman(step.action, "c5", step.reported));
    ASSERT_TRUE(settle()) << p_->Stderr();
    EXPECT_TRUE(Eventually([&] {
      return count("Added c5 10.0.0.5:80") == step.added && count("Removed c5 :80") == step.removed;
    })) << p_->Stderr();
  }
  // One post per change of c5, none for the reports that changed nothing.
  auto posts = update_->Posts();
  EXPECT_EQ(std::count_if(posts.begin(), posts.end(),
                          [](const FakeUpdatePort::Post& p) { return p.body.find(R"("Id":"c5")") != std::string::npos; }),
            4);
}

// When the event stream is cut, the run subscribes again and brings the
// balancer container to the containers the daemon has now: what started
// meanwhile is added, what went is removed, and later events are followed.
TEST_F(MonitorTest, AfterTheStreamIsCutTheRunReconnectsAndResyncs) {
  struct Case {
    const char* name;
    std::function<void(ContainerModeEngine&)> outage;  // what happens while the stream is down
    bool restarted;  // the balancer container had stopped and is started again
  };
  const Case cases[] = {
      {"the balancer container kept running", nullptr, false},
      {"the balancer container stopped with the daemon",
       [](ContainerModeEngine& e) { e.Change(kBalancerId, [](FakeContainer& c) { c.running = false; }); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    e_ = std::make_unique<ContainerModeEngine>();
    e_->Add({"c2", "10.0.0.2", {{"tier", "web"}}});
    start();
    e_->Remove("c2");
    e_->Add({"c3", "10.0.0.3", {{"tier", "web"}}});
    e_->Add({"c4", "10.0.0.4", {{"tier", "web"}}, true, true, false, "starting"});  // not healthy yet
    if (c.outage) c.outage(*e_);
    e_->Events().Cut();

    ASSERT_TRUE(waitForLog("Following the Docker event stream again.")) << p_->Stderr();
    EXPECT_EQ(e_->Count("GET", "/events"), 2u);
    EXPECT_EQ(e_->Count("POST", "/containers/balancer-1/start"), c.restarted ? 2u : 1u);
    ASSERT_TRUE(update_->WaitForPosts(2)) << p_->Stderr();
    EXPECT_TRUE(waitForLog("Removed c2 :80")) << p_->Stderr();
    EXPECT_TRUE(waitForLog("Added c3 10.0.0.3:80")) << p_->Stderr();
    // c1 stayed; a restarted balancer container has it from its command line.
    EXPECT_FALSE(logHas("Added c1 10.0.0.1:80"));
    EXPECT_FALSE(logHas("Added c4 10.0.0.4:80"));
    EXPECT_EQ(e_->Count("POST", "/containers/create"), 1u);

    // The new stream is followed.
    e_->Add({"c5", "10.0.0.5", {{"tier", "web"}}});
    e_->Events().Push(ContainerEvent("start", "c5"));
    EXPECT_TRUE(waitForLog("Added c5 10.0.0.5:80")) << p_->Stderr();
    EXPECT_EQ(update_->Posts().size(), 3u);
  }
}

// A balancer container that cannot start again (its ports are taken) is
// replaced by a new one, told the whole pool on its command line, and
// cleaned up at the end like the first.
TEST_F(MonitorTest, BalancerThatCannotStartAgainIsReplaced) {
  e_ = std::make_unique<ContainerModeEngine>();
  start();
  e_->Change(kBalancerId, [](FakeContainer& c) { c.running = false; });
  e_->Engine().On("POST", "/containers/balancer-1/start",
                  Reply::Json(500, R"({"message":"driver failed programming external connectivity: port is already allocated"})"));
  e_->Add({"c3", "10.0.0.3", {{"tier", "web"}}});
  e_->Events().Cut();

  ASSERT_TRUE(waitForLog("Following the Docker event stream again.")) << p_->Stderr();
  ASSERT_EQ(e_->Count("POST", "/containers/create"), 2u);
  auto second = e_->CreateRequest(1);
  EXPECT_EQ(second.at("Cmd"), (json::value{"--host", "--policy", "random", "--remote-client", "8080", "10.0.0.1:80:c1",
                                           "10.0.0.3:80:c3"}));
  EXPECT_EQ(e_->Count("POST", "/containers/balancer-2/start"), 1u);
  int port = e_->UpdatePort(1);
  EXPECT_NE(port, e_->UpdatePort(0));
  FakeUpdatePort replacement("127.0.0.1", port);
  ASSERT_EQ(replacement.Error(), "");
  e_->Add({"c5", "10.0.0.5", {{"tier", "web"}}});
  e_->Events().Push(ContainerEvent("start", "c5"));
  ASSERT_TRUE(replacement.WaitForPosts(1)) << p_->Stderr();
  EXPECT_EQ(replacement.Posts()[0].body, R"({"Endpoint":{"Id":"c5","Ip":"10.0.0.5","Port":80},"Remove":false})" "\n");

  ASSERT_TRUE(WaitUntilTrapped(*p_, *e_));
  p_->Signal(SIGINT);
  auto r = p_->Wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(e_->Count("POST", "/containers/balancer-1/kill"), 1u);
  EXPECT_EQ(e_->Count("POST", "/containers/balancer-2/kill"), 1u);
  std::set<std::string> detached;
  for (const auto& d : e_->Engine().Requests("POST", "/networks/net-1/disconnect")) {
    detached.insert(std::string(d.Json().at("Container").as_string()));
  }
  EXPECT_TRUE(detached.count("balancer-1") && detached.count("balancer-2")) << r.err;
}

}  // namespace
}  // namespace portlark::testing

namespace portlark::testing {
namespace {

// The updates posted so far, in order: "+c1" for an addition, "-c1" for a
// removal.
std::vector<std::string> updates(const FakeUpdatePort& port) {
  std::vector<std::string> out;
  for (const auto& p : port.Posts()) {
    auto body = json::parse(p.body);
    const bool remove = body.as_object().contains("Remove") && body.at("Remove").as_bool();
    out.push_back((remove ? "-" : "+") + std::string(body.at("Endpoint").at("Id").as_string()));
  }
  return out;
}

std::string killEvent(const std::string& id, const std::string& signal) {
  json::object e{{"status", "kill"},
                 {"id", id},
                 {"Type", "container"},
                 {"Action", "kill"},
                 {"Actor", json::object{{"ID", id}, {"Attributes", json::object{{"signal", signal}}}}}};
  return json::serialize(e) + "\n";
}

// A name or id run keeps the set it found at start, and each member is in
// the pool only while it serves: out when it pauses or dies, back when it is
// unpaused or starts again. A container outside the set is never looked at.
TEST_F(MonitorTest, NameOrIdPoolFollowsItsMembersState) {
  for (const char* filter : {"name=web", "id=c1"}) {
    SCOPED_TRACE(filter);
    reset();
    start(filter);
    e_->Add({"c3", "10.0.0.3", {{"tier", "web"}}});
    e_->Change("c1", [](FakeContainer& c) { c.paused = true; });
    push(ContainerEvent("pause", "c1"));
    ASSERT_TRUE(update_->WaitForPosts(1)) << p_->Stderr();
    e_->Change("c1", [](FakeContainer& c) { c.paused = false; });
    push(ContainerEvent("unpause", "c1"));
    ASSERT_TRUE(update_->WaitForPosts(2)) << p_->Stderr();
    e_->Change("c1", [](FakeContainer& c) { c.running = false; });
    push(ContainerEvent("die", "c1"));
    ASSERT_TRUE(e_->WaitFor("POST", "/networks/net-1/disconnect")) << p_->Stderr();
    push(ContainerEvent("start", "c3"));
    e_->Change("c1", [](FakeContainer& c) { c.running = true; });
    push(ContainerEvent("start", "c1"));
    ASSERT_TRUE(update_->WaitForPosts(4)) << p_->Stderr();
    endAndSettle();
    EXPECT_EQ(updates(*update_), (std::vector<std::string>{"-c1", "+c1", "-c1", "+c1"}));
    // Attached again after its death's detach.
    EXPECT_EQ(e_->Count("POST", "/networks/net-1/connect"), 3u);  // c1, the balancer, c1 again
    EXPECT_EQ(e_->Count("GET", "/containers/c3/json"), 0u);
  }
}

// A stop sends the container its stop signal and waits out its grace period:
// it leaves the pool at that signal, stays attached, and is detached when it
// dies. Another signal (a reload's SIGHUP) changes nothing, nor does a kill
// whose signal the engine does not say.
TEST_F(MonitorTest, ContainerLeavesThePoolAtItsStopSignal) {
  struct Case {
    const char* name;
    std::string stopSignal;  // Config.StopSignal; empty: SIGTERM
    std::string sent;        // the kill event's signal attribute
    bool leaves;
  };
  const Case cases[] = {
      {"docker stop", "", "15", true},
      {"docker stop of a container that stops on SIGQUIT", "SIGQUIT", "3", true},
      {"docker kill -s HUP", "", "1", false},
      {"SIGTERM to a container that stops on SIGQUIT", "SIGQUIT", "15", false},
      {"a kill without its signal", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    start();
    // Runs on the engine's thread, which ends before the engine goes.
    ContainerModeEngine* engine = e_.get();
    e_->Engine().On("GET", "/containers/c1/json", [engine, stopSignal = c.stopSignal](const EngineRequest&) {
      json::object config{{"Labels", json::object{{"tier", "web"}}}};
      if (!stopSignal.empty()) config["StopSignal"] = stopSignal;
      json::object answer{{"Id", "c1"},
                          {"Config", config},
                          {"State", json::object{{"Running", true}, {"Paused", false}}},
                          {"NetworkSettings",
                           json::object{{"Networks", json::object{{engine->NetworkName(),
                                                                   json::object{{"IPAddress", "10.0.0.1"}}}}}}}};
      return Reply::Json(200, json::serialize(answer));
    });
    push(c.sent.empty() ? ContainerEvent("kill", "c1") : killEvent("c1", c.sent));
    // A health report after it: the container still runs, but one that is
    // shutting down does not come back.
    push(ContainerEvent("health_status: healthy", "c1"));
    endAndSettle();
    if (c.leaves) {
      ASSERT_TRUE(update_->WaitForPosts(1)) << p_->Stderr();
    }
    EXPECT_EQ(updates(*update_), c.leaves ? std::vector<std::string>{"-c1"} : std::vector<std::string>{});
    EXPECT_EQ(e_->Count("POST", "/networks/net-1/disconnect"), 0u);
  }
}

// The balancer container's own death (docker kill, an out-of-memory kill)
// is said, and it is started again and told the whole pool.
TEST_F(MonitorTest, BalancerThatDiesIsStartedAgainAndToldThePool) {
  start();
  e_->Add({"c3", "10.0.0.3", {{"tier", "web"}}});
  push(ContainerEvent("start", "c3"));
  ASSERT_TRUE(update_->WaitForPosts(1)) << p_->Stderr();
  e_->Change("balancer-1", [](FakeContainer& b) { b.running = false; });
  const size_t starts = e_->Count("POST", "/containers/balancer-1/start");
  push(ContainerEvent("die", "balancer-1"));
  ASSERT_TRUE(e_->WaitFor("POST", "/containers/balancer-1/start", starts + 1)) << p_->Stderr();
  // It starts again from its command line, which names c1 only: c3 is sent.
  ASSERT_TRUE(update_->WaitForPosts(2)) << p_->Stderr();
  EXPECT_EQ(updates(*update_), (std::vector<std::string>{"+c3", "+c3"}));
  EXPECT_TRUE(logHas("The balancer container balancer-1 stopped; starting it again.")) << p_->Stderr();
  EXPECT_EQ(e_->Count("POST", "/containers/create"), 1u);
}

// A burst of deaths: every removal reaches the balancer at once, none
// waiting behind a detach, however slow the daemon is to detach.
TEST_F(MonitorTest, BurstOfDeathsIsToldBeforeAnyDetach) {
  start();
  constexpr int kBurst = 12;
  for (int i = 0; i < kBurst; ++i) {
    const std::string id = "d" + std::to_string(i);
    e_->Add({id, "10.0.1." + std::to_string(i), {{"tier", "web"}}});
    push(ContainerEvent("start", id));
  }
  ASSERT_TRUE(update_->WaitForPosts(kBurst)) << p_->Stderr();
  // The daemon takes its time over every detach.
  auto held = StreamHandle::Make();
  e_->Engine().On("POST", "/networks/net-1/disconnect", Reply::Held(held));
  for (int i = 0; i < kBurst; ++i) {
    const std::string id = "d" + std::to_string(i);
    e_->Change(id, [](FakeContainer& c) { c.running = false; });
    push(ContainerEvent("die", id));
  }
  // Within a second, while the first detach is still unanswered.
  EXPECT_TRUE(update_->WaitForPosts(2 * kBurst, std::chrono::seconds(1)))
      << update_->Posts().size() << " updates\n" << p_->Stderr();
  held->End();
}

// A container that starts again while the detach of its death is still
// on its way to the daemon: whatever the order in which the daemon carries
// them out, it ends attached and in the pool when it runs, and detached and
// out of it when it died again.
TEST_F(MonitorTest, RestartDuringTheDetachOfItsDeathEndsRight) {
  struct Case {
    const char* name;
    bool diesAgain;  // a second death before the first detach is answered
  };
  const Case cases[] = {
      {"restarted while the detach is in flight", false},
      {"restarted, then dead again before the detach is answered", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    start();
    e_->Add({"c3", "10.0.0.3", {{"tier", "web"}}});
    e_->Add({"c4", "10.0.0.4", {{"tier", "web"}}});
    push(ContainerEvent("start", "c3"));
    ASSERT_TRUE(update_->WaitForPosts(1)) << p_->Stderr();
    ASSERT_TRUE(e_->Connected("c3"));

    // The first detach is held until the restart has been handled; later
    // ones are answered at once.
    auto held = StreamHandle::Make();
    ContainerModeEngine* engine = e_.get();
    auto first = std::make_shared<std::atomic<bool>>(true);
    e_->Engine().On("POST", "/networks/net-1/disconnect", [engine, held, first](const EngineRequest&) {
      if (first->exchange(false)) return Reply::Held(held);
      engine->Disconnect("c3");
      return Reply::Json(200, "{}");
    });
    e_->Change("c3", [](FakeContainer& x) { x.running = false; });
    push(ContainerEvent("die", "c3"));
    ASSERT_TRUE(e_->WaitFor("POST", "/networks/net-1/disconnect")) << p_->Stderr();
    e_->Change("c3", [](FakeContainer& x) { x.running = true; });
    push(ContainerEvent("start", "c3"));
    if (c.diesAgain) {
      e_->Change("c3", [](FakeContainer& x) { x.running = false; });
      push(ContainerEvent("die", "c3"));
    }
    // c4's addition shows that every event before it was handled.
    push(ContainerEvent("start", "c4"));
    ASSERT_TRUE(Eventually([&] {
      auto u = updates(*update_);
      return std::find(u.begin(), u.end(), "+c4") != u.end();
    })) << p_->Stderr();
    // Now the daemon carries the first detach out.
    engine->Disconnect("c3");
    held->End();

    auto lastOfC3 = [&] {
      std::string last;
      for (const auto& u : updates(*update_)) {
        if (u.substr(1) == "c3") last = u;
      }
      return last;
    };
    const bool wantIn = !c.diesAgain;
    EXPECT_TRUE(Eventually([&] { return e_->Connected("c3") == wantIn && lastOfC3() == (wantIn ? "+c3" : "-c3"); }))
        << "attached: " << e_->Connected("c3") << ", last update: " << lastOfC3() << "\n" << p_->Stderr();
    // Nothing undoes it afterwards.
    endAndSettle();
    (void)update_->WaitForPosts(update_->Posts().size() + 1, std::chrono::milliseconds(300));
    EXPECT_EQ(e_->Connected("c3"), wantIn);
    EXPECT_EQ(lastOfC3(), wantIn ? "+c3" : "-c3");
  }
}

}  // namespace
}  // namespace portlark::testing
