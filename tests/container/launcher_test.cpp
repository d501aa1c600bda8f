// The balancer launcher against a fake engine: what the container is made
// from, the run's steps in order, and which of them a failure leaves done.
#include "container/launcher.h"

#include "support/fake_engine.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace portlark::container {
namespace {

using testing::FakeEngine;
using testing::Reply;
namespace json = boost::json;

// Both tests launch with these settings, and the first test's expectations repeat them, so a
// change here must be made there too. The values are matched to fields by position.
Launcher::Config config() {
  return {8080, 80, "round_robin", balancer::ProxyProtocol::kOff, "127.0.0.1", {{"run", "r1"}}, "token-1"};
}

TEST(LauncherTest, MakesAttachesAndStartsWithTheRunsSettings) {
  FakeEngine engine;
  engine.On("POST", "/containers/create", Reply::Json(201, R"({"Id":"b1","Warnings":[]})"));
  engine.On("POST", "/containers/b1/start", Reply::Raw(204, "", ""));
  auto client = docker::Client::New(docker::Config{engine.DockerHost(), "1.41", ""});
  ASSERT_TRUE(client) << client.error().Message();
  // All three callbacks append to this one list, so comparing it checks their order as well as
  // their presence. They hold it by reference, so it has to outlive the launcher's calls.
  std::vector<std::string> steps;
  Pool told;
  Launcher launcher(*client, config(),
                    {[&](const std::string& id, const Pool& destinations) {
                       steps.push_back("created " + id);
                       told = destinations;
                     },
                     [&](const std::string& id) {
                       steps.push_back("attach " + id);
                       // A default Status counts as success and lets the launch go on to the start
                       // request.
                       return util::Status();
                     },
                     [&](const std::string& id) { steps.push_back("started " + id); }});
  // With c2 ahead of c1, a launcher that sorted its destinations would fail the Cmd check below.
  auto id = launcher.Launch(40000, {{"c2", "10.0.0.2"}, {"c1", "10.0.0.1"}});
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "b1");
  EXPECT_EQ(steps, (std::vector<std::string>{"created b1", "attach b1", "started b1"}));
  EXPECT_EQ(told, (Pool{{"c1", "10.0.0.1"}, {"c2", "10.0.0.2"}}));
  auto create = engine.Requests("POST", "/containers/create");
  // Stops the test before create[0] would read from an empty list.
  ASSERT_EQ(create.size(), 1u);
  const json::value body = create[0].Json();
  // The destinations in the order given.
  EXPECT_EQ(body.at("Cmd"), (json::value{"--host", "--policy", "round_robin", "--remote-client", "8080",
                                         "10.0.0.2:80:c2", "10.0.0.1:80:c1"}));
  EXPECT_EQ(body.at("Labels"), (json::value{{"run", "r1"}}));
  // The token travels in the environment. The exact comparison of Cmd above would fail if it
  // showed up on the command line as well.
  EXPECT_EQ(body.at("Env"), (json::value{"PORTLARK_UPDATE_TOKEN=token-1"}));
  // The host port is the 40000 passed to Launch, sent as a string, and the address comes from
  // config().
  EXPECT_EQ(body.at("HostConfig").at("PortBindings").at("9923/tcp"),
            (json::value{{{"HostIp", "127.0.0.1"}, {"HostPort", "40000"}}}));
}

// Each failure is the step's own, and the steps before it were reported
// (so that the tear-down takes down what exists).
TEST(LauncherTest, AFailureEndsTheLaunchAfterTheStepsDoneSoFar) {
  struct Case {
    const char* name;
    Reply create;
    bool attaches;
    Reply start;
    std::string error;
    std::vector<std::string> steps;
  };
  // The attach and start failures leave the same steps behind, so only the message tells them
  // apart. The daemon's own message gets the "Error response from daemon: " prefix, while the
  // attach callback's error comes back unchanged.
  const Case cases[] = {
      {"create refused", Reply::Json(500, R"({"message":"no space"})"), true, Reply::Raw(204, "", ""),
       "Error response from daemon: no space", {}},
      {"attach refused", Reply::Json(201, R"({"Id":"b1"})"), false, Reply::Raw(204, "", ""), "attach failed",
       {"created b1", "attach b1"}},
      {"start refused", Reply::Json(201, R"({"Id":"b1"})"), true,
       Reply::Json(500, R"({"message":"port is already allocated"})"),
       "Error response from daemon: port is already allocated", {"created b1", "attach b1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    engine.On("POST", "/containers/create", c.create);
    // The start route answers in the attach row too, so a launch that carried on after the refusal
    // would log "started b1" and fail the comparison of steps.
    engine.On("POST", "/containers/b1/start", c.start);
    auto client = docker::Client::New(docker::Config{engine.DockerHost(), "1.41", ""});
    ASSERT_TRUE(client) << client.error().Message();
    std::vector<std::string> steps;
    Launcher launcher(*client, config(),
                      {[&](const std::string& id, const Pool&) { steps.push_back("created " + id); },
                       [&](const std::string& id) {
                         // Logged before the result is returned, which is why a refused attach
                         // still appears among the expected steps.
                         steps.push_back("attach " + id);
                         return c.attaches ? util::Status() : util::Status(util::Error("attach failed"));
                       },
                       [&](const std::string& id) { steps.push_back("started " + id); }});
    auto id = launcher.Launch(40000, {{"c1", "10.0.0.1"}});
    // The error is read next, so a launch that succeeded has to end the test here.
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message(), c.error);
    EXPECT_EQ(steps, c.steps);
  }
}

}  // namespace
}  // namespace portlark::container
