// The private network's requests, seen by a fake Docker Engine: what is
// sent, in which order, and which errors come back.
#include "network/network.h"

#include "docker/client.h"
#include "support/fake_engine.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace portlark::network {
namespace {

using testing::EngineRequest;
using testing::FakeEngine;
using testing::Reply;

// Both the client's setting and the prefix that path() puts on expected paths, so the two cannot
// drift apart. Routes given to On() leave the prefix out, while the recorded path of a request
// carries it.
constexpr const char* kApi = "1.41";
// The create answers hand out this id and the Network takes it over, which is why routes built
// from the constant match what connect, disconnect and Stop send later.
constexpr const char* kNetworkId = "6d1e0b5f0c3a";

// Googletest builds a new fixture for each test, so replies and recorded requests do not carry
// over between tests. A test registers its replies on engine_, calls the network through client_,
// then compares the recorded requests. Tests whose cases need separate reply lists or engine kinds
// make an engine of their own inside the loop.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed API version, so that no version request mixes into the ones
    // under test.
    auto client = docker::Client::New({engine_.DockerHost(), kApi, ""});
    // A fatal failure in SetUp keeps the test body from running, so no test gets to use a null
    // client_.
    ASSERT_TRUE(client.ok()) << client.error().Message();
    client_ = *client;
  }

  // A network as the daemon would hand it out: "portlark_..." with kNetworkId.
  Network created() {
    engine_.On("POST", "/networks/create", Reply::Json(201, std::string(R"({"Id":")") + kNetworkId + R"(","Warning":""})"));
    auto net = Create(client_);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this
    // function has to return a Network.
    EXPECT_TRUE(net.ok()) << net.error().Message();
    // Forgets the create request, so that sent() and Requests() start with what the test itself
    // does.
    engine_.ClearRequests();
    return std::move(net).value();
  }

  // Registers the network's inspect answer. The container ids are the keys of "Containers", and
  // those keys are what Stop has to send back; all entries share one address, as no test here
  // reads it.
  void answerInspect(const std::vector<std::string>& containers) {
    boost::json::object attached;
    // Boost.JSON turns a braced list into an object when each element is a pair that starts with a
    // string, so this is an object with two members and not an array.
    for (const auto& id : containers) attached[id] = {{"Name", "c-" + id}, {"IPv4Address", "10.0.0.2/24"}};
    boost::json::object inspect{{"Name", "portlark_abcdefghij"}, {"Id", kNetworkId}, {"Containers", attached}};
    engine_.On("GET", std::string("/networks/") + kNetworkId, Reply::Json(200, boost::json::serialize(inspect)));
  }

  // "METHOD /v1.41/path" for each request, in order.
  std::vector<std::string> sent() const {
    // Bodies and queries are left out: three disconnects of three containers give three equal
    // lines, so a test that cares which container was meant must also read the bodies.
    std::vector<std::string> lines;
    for (const auto& r : engine_.Requests()) lines.push_back(r.method + " " + r.path);
    return lines;
  }

  static std::string path(const std::string& route) { return std::string("/v") + kApi + route; }

  FakeEngine engine_;
  std::shared_ptr<docker::Client> client_;
};

TEST_F(NetworkTest, CreateAsksForAnInternalNetworkAndNothingElse) {
  // The answer carries a warning as well, and the create must still succeed with the id taken from
  // it.
  engine_.On("POST", "/networks/create", Reply::Json(201, R"({"Id":"f00dfeed","Warning":"ignored"})"));

  auto net = Create(client_);
  ASSERT_TRUE(net.ok()) << net.error().Message();
  EXPECT_TRUE(std::regex_match(net->Name(), std::regex("portlark_[a-z0-9]{10}"))) << net->Name();
  EXPECT_EQ(net->ID(), "f00dfeed");
  // Compares the shared pointers: the network keeps the very client it was made with, not another
  // one with the same settings.
  EXPECT_EQ(net->Client(), client_);

  auto requests = engine_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, path("/networks/create"));
  EXPECT_EQ(requests[0].rawQuery, "");
  // Compares the whole body, so one more setting in the request would fail here. The order of the
  // members does not matter to the comparison.
  EXPECT_EQ(requests[0].Json(), (boost::json::object{{"Name", net->Name()}, {"Internal", true}}));
}

TEST_F(NetworkTest, EachCreateHasANameOfItsOwn) {
  // Both creates are answered with the same id, so the two networks can differ in nothing but
  // their names.
  engine_.On("POST", "/networks/create", Reply::Json(201, R"({"Id":"n"})"));
  auto first = Create(client_);
  auto second = Create(client_);
  ASSERT_TRUE(first.ok() && second.ok());
  // The prefix "portlark_" has 9 characters and the part after it 10, which makes 19.
  EXPECT_EQ(first->Name().size(), 19u);
  EXPECT_EQ(second->Name().size(), 19u);
  EXPECT_NE(first->Name(), second->Name());

  auto requests = engine_.Requests("POST", "/networks/create");
  ASSERT_EQ(requests.size(), 2u);
  // Ties each body to the network returned by the same call: Name() must be the name the daemon
  // was asked for, not one made up separately.
  EXPECT_EQ(requests[0].Json(), (boost::json::object{{"Name", first->Name()}, {"Internal", true}}));
  EXPECT_EQ(requests[1].Json(), (boost::json::object{{"Name", second->Name()}, {"Internal", true}}));
}

TEST_F(NetworkTest, CreateWithNameUsesTheNameAsGiven) {
  engine_.On("POST", "/networks/create", Reply::Json(201, R"({"Id":"abc123"})"));
  auto net = CreateWithName(client_, "my-own-name");
  ASSERT_TRUE(net.ok()) << net.error().Message();
  // No prefix is added and no pattern is enforced on a name that the caller chooses.
  EXPECT_EQ(net->Name(), "my-own-name");
  EXPECT_EQ(net->ID(), "abc123");
  EXPECT_EQ(engine_.Requests()[0].Json(), (boost::json::object{{"Name", "my-own-name"}, {"Internal", true}}));
}

TEST_F(NetworkTest, CreateFailureIsTheClientsError) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  // For a JSON answer the text of its "message" member is used, for any other the body as it
  // stands. Both get the same prefix.
  const Case cases[] = {
      {"json message", Reply::Json(409, R"({"message":"network with name x already exists"})"),
       "Error response from daemon: network with name x already exists"},
      {"plain text", Reply::Text(500, "daemon is shutting down"), "Error response from daemon: daemon is shutting down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The route is registered anew on the same engine for each case, and the newer reply has to
    // take the place of the older one.
    engine_.On("POST", "/networks/create", c.reply);
    auto net = CreateWithName(client_, "x");
    ASSERT_FALSE(net.ok());
    EXPECT_EQ(net.error().Message(), c.error);
  }
}

TEST_F(NetworkTest, ConnectAndDisconnectAddressTheNetworkById) {
  Network net = created();
  // One wildcard serves both calls, so the engine would accept either in any order; the order and
  // the exact paths are checked from the recorded requests.
  engine_.On("POST", "/networks/*", Reply::Json(200, "{}"));

  ASSERT_TRUE(net.ConnectContainer("c0ffee").ok());
  ASSERT_TRUE(net.DisconnectContainer("c0ffee").ok());

  EXPECT_EQ(sent(), (std::vector<std::string>{"POST " + path("/networks/" + std::string(kNetworkId) + "/connect"),
                                              "POST " + path("/networks/" + std::string(kNetworkId) + "/disconnect")}));
  auto requests = engine_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // No endpoint settings: the daemon assigns the address.
  EXPECT_EQ(requests[0].Json(), (boost::json::object{{"Container", "c0ffee"}}));
  // A single detach is not forced, unlike those that Stop sends.
  EXPECT_EQ(requests[1].Json(), (boost::json::object{{"Container", "c0ffee"}, {"Force", false}}));
}

TEST_F(NetworkTest, ConnectAndDisconnectReturnTheClientsError) {
  Network net = created();
  struct Case {
    const char* name;
    const char* route;
    std::function<util::Status()> call;
  };
  // The lambdas refer to net, which is declared before the table and so outlives it.
  const Case cases[] = {
      {"connect", "/connect", [&] { return net.ConnectContainer("c1"); }},
      {"disconnect", "/disconnect", [&] { return net.DisconnectContainer("c1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal says "not connected" for both calls. Stop may skip over such an answer, but a
    // direct DisconnectContainer has to hand it to its caller.
    engine_.On("POST", std::string("/networks/") + kNetworkId + c.route,
               Reply::Json(500, R"({"message":"container c1 is not connected"})"));
    auto st = c.call();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "Error response from daemon: container c1 is not connected");
  }
}

TEST_F(NetworkTest, StopDetachesEveryContainerByForceThenRemoves) {
  Network net = created();
  answerInspect({"aaa", "bbb", "ccc"});
  engine_.On("POST", std::string("/networks/") + kNetworkId + "/disconnect", Reply::Json(200, "{}"));
  engine_.On("DELETE", std::string("/networks/") + kNetworkId, Reply::Raw(204, "", ""));

  auto st = net.Stop();
  ASSERT_TRUE(st.ok()) << st.error().Message();

  const std::string base = path("/networks/" + std::string(kNetworkId));
  // The order of the steps is the point here: the inspect tells what to detach, and the removal
  // comes after the last detach.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + base, "POST " + base + "/disconnect",
                                              "POST " + base + "/disconnect", "POST " + base + "/disconnect",
                                              "DELETE " + base}));
  // A set, as this test does not fix the order of the containers. Three requests were counted
  // above, so three different ids also mean that none was detached twice.
  std::set<std::string> detached;
  for (const auto& r : engine_.Requests("POST", std::string("/networks/") + kNetworkId + "/disconnect")) {
    const auto body = r.Json();
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.as_object().size(), 2u) << r.body;
    // if_contains gives null for a missing member; testing the pointer first makes a body without
    // "Force" a failed check instead of a crash.
    EXPECT_EQ(body.as_object().if_contains("Force") && *body.as_object().if_contains("Force") == true, true) << r.body;
    const auto* container = body.as_object().if_contains("Container");
    ASSERT_TRUE(container && container->is_string()) << r.body;
    detached.insert(std::string(container->as_string()));
  }
  EXPECT_EQ(detached, (std::set<std::string>{"aaa", "bbb", "ccc"}));
}

// The inspect lists running containers only: the ones the caller attached
// are detached too, once each; one that is gone or no longer attached is
// skipped and the tear-down goes on.
TEST_F(NetworkTest, StopAlsoDetachesTheContainersTheCallerAttached) {
  Network net = created();
  answerInspect({"aaa"});
  // Answers by the container named in the body. The 404 and the 500 that says "is not connected to
  // the network" are both passed over, while a 500 with another message ends the tear-down, as
  // StopEndsAtTheFirstFailure shows. The status alone therefore does not decide.
  engine_.On("POST", std::string("/networks/") + kNetworkId + "/disconnect", [](const testing::EngineRequest& r) {
    const std::string c(r.Json().at("Container").as_string());
    if (c == "gone") return Reply::Json(404, R"({"message":"No such container: gone"})");
    if (c == "left") return Reply::Json(500, R"({"message":"container left is not connected to the network x"})");
    return Reply::Json(200, "{}");
  });
  engine_.On("DELETE", std::string("/networks/") + kNetworkId, Reply::Raw(204, "", ""));

  // "aaa" is in the inspect answer too, so one listed id and four given ones must come to four
  // requests, not five.
  auto st = net.Stop({"stopped", "aaa", "gone", "left"});
  ASSERT_TRUE(st.ok()) << st.error().Message();
  std::vector<std::string> detached;
  for (const auto& r : engine_.Requests("POST", std::string("/networks/") + kNetworkId + "/disconnect")) {
    EXPECT_EQ(r.Json().at("Force"), true);
    detached.push_back(std::string(r.Json().at("Container").as_string()));
  }
  // Sorted because the order is left open here, but kept as a vector: a set would hide a container
  // that was detached twice.
  std::sort(detached.begin(), detached.end());
  EXPECT_EQ(detached, (std::vector<std::string>{"aaa", "gone", "left", "stopped"}));
  EXPECT_EQ(engine_.Requests("DELETE", std::string("/networks/") + kNetworkId).size(), 1u);
}

TEST_F(NetworkTest, StopOfAnEmptyNetworkGoesStraightToTheRemoval) {
  Network net = created();
  const std::string base = path("/networks/" + std::string(kNetworkId));
  // An empty object, a null and a missing member all mean that there is nothing to detach; none of
  // them may be taken for an error.
  for (const char* inspect : {R"({"Id":"x","Containers":{}})", R"({"Id":"x","Containers":null})", R"({"Id":"x"})"}) {
    SCOPED_TRACE(inspect);
    // The engine and the network are shared by the three rounds, so the requests of the round
    // before have to go first.
    engine_.ClearRequests();
    engine_.On("GET", std::string("/networks/") + kNetworkId, Reply::Json(200, inspect));
    engine_.On("DELETE", std::string("/networks/") + kNetworkId, Reply::Raw(204, "", ""));
    auto st = net.Stop();
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + base, "DELETE " + base}));
  }
}

TEST_F(NetworkTest, StopEndsAtTheFirstFailure) {
  const std::string base = path("/networks/" + std::string(kNetworkId));
  const std::string disconnect = "POST " + base + "/disconnect";
  struct Case {
    const char* name;
    // Answers to successive disconnects. The last one goes on serving once the list is used up:
    // the removal case gives one answer for three disconnects.
    std::vector<Reply> disconnects;
    Reply removal;
    std::string error;
    std::vector<std::string> sent;
  };
  // Three containers are attached in each case. A failure at the second leaves two disconnects and
  // no DELETE, so the third is not tried; a failure at the first leaves one; a failed removal
  // comes after all three.
  const Case cases[] = {
      {"second disconnect fails",
       {Reply::Json(200, "{}"), Reply::Json(500, R"({"message":"cannot detach"})")},
       Reply::Raw(204, "", ""),
       "Error response from daemon: cannot detach",
       {"GET " + base, disconnect, disconnect}},
      {"first disconnect fails, in plain text",
       {Reply::Text(500, "no way")},
       Reply::Raw(204, "", ""),
       "Error response from daemon: no way",
       {"GET " + base, disconnect}},
      {"removal fails",
       {Reply::Json(200, "{}")},
       Reply::Json(403, R"({"message":"error while removing network: has active endpoints"})"),
       "Error response from daemon: error while removing network: has active endpoints",
       {"GET " + base, disconnect, disconnect, disconnect, "DELETE " + base}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An engine for each case, so that leftover answers from a list and earlier requests cannot
    // reach the next one.
    FakeEngine engine;
    auto client = docker::Client::New({engine.DockerHost(), kApi, ""});
    ASSERT_TRUE(client.ok()) << client.error().Message();
    engine.On("POST", "/networks/create", Reply::Json(201, std::string(R"({"Id":")") + kNetworkId + R"("})"));
    auto net = Create(*client);
    ASSERT_TRUE(net.ok()) << net.error().Message();
    engine.ClearRequests();
    engine.On("GET", std::string("/networks/") + kNetworkId,
              Reply::Json(200, R"({"Containers":{"aaa":{},"bbb":{},"ccc":{}}})"));
    engine.On("POST", std::string("/networks/") + kNetworkId + "/disconnect", c.disconnects);
    engine.On("DELETE", std::string("/networks/") + kNetworkId, c.removal);

    auto st = net->Stop();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.error);
    std::vector<std::string> lines;
    for (const auto& r : engine.Requests()) lines.push_back(r.method + " " + r.path);
    // Comparing the whole sequence also proves what was not sent, such as a DELETE after a failed
    // detach.
    EXPECT_EQ(lines, c.sent);
  }
}

// Podman (its answers carry Libpod-Api-Version) leaves a paused container
// that it detaches unusable: such a one stays attached, the others are
// detached, the network stays, and the error names what was left. Docker
// detaches paused containers like any other, without an inspect.
TEST_F(NetworkTest, StopOnPodmanLeavesPausedContainersAttached) {
  const std::string base = path("/networks/" + std::string(kNetworkId));
  const std::string disconnect = "POST " + base + "/disconnect";
  const std::string inspect = "GET " + path("/containers/");
  struct Case {
    const char* name;
    bool podman;
    std::vector<std::string> detached;
    std::vector<std::string> sent;
    std::string error;  // empty: the tear-down succeeds
  };
  // The inspect lists run1, pau1 and run2, and the caller adds pau2, so listed containers come
  // before given ones. On Podman each is inspected just before its turn: run1 and run2 are
  // detached, pau1 and pau2 are not, and as something is left no DELETE follows.
  const Case cases[] = {
      {"podman", true, {"run1", "run2"},
       {"GET " + base, inspect + "run1/json", disconnect, inspect + "pau1/json", inspect + "run2/json", disconnect,
        inspect + "pau2/json"},
       "Left pau1, pau2 attached to network portlark_abcdefghij and the network in place: Podman leaves a paused "
       "container unusable once it is detached. Once unpaused, the next run's start-up clean-up detaches them "
       "and removes it."},
      {"docker", false, {"run1", "pau1", "run2", "pau2"},
       {"GET " + base, disconnect, disconnect, disconnect, disconnect, "DELETE " + base}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    auto made = docker::Client::New({engine.DockerHost(), kApi, ""});
    ASSERT_TRUE(made.ok()) << made.error().Message();
    auto client = *made;
    engine.On("POST", "/networks/create", Reply::Json(201, std::string(R"({"Id":")") + kNetworkId + R"("})"));
    // A fixed name, since the expected error quotes it.
    auto net = CreateWithName(client, "portlark_abcdefghij");
    ASSERT_TRUE(net.ok()) << net.error().Message();
    const std::string netId(net->ID());
    engine.ClearRequests();
    auto marked = [&](Reply r) { return c.podman ? r.WithHeader("Libpod-Api-Version", "4.3.1") : r; };
    // The create answer above bears no Podman header, so this inspect is the first answer that
    // shows which engine it is. It arrives before any container is touched.
    engine.On("GET", "/networks/" + netId, marked(Reply::Json(200, R"({"Containers":{"run1":{},"pau1":{},"run2":{}}})")));
    engine.OnRegex("GET", "/containers/[^/]+/json", [&](const EngineRequest& r) {
      // The container's name decides its state: ids that begin with "pau" are paused. "Running"
      // stays true for them, so "Paused" is the member that has to be read.
      const bool paused = r.route.find("/pau") != std::string::npos;
      return marked(Reply::Json(200, std::string(R"({"State":{"Running":true,"Paused":)") + (paused ? "true" : "false") + "}}"));
    });
    engine.On("POST", "/networks/" + netId + "/disconnect", marked(Reply::Json(200, "{}")));
    engine.On("DELETE", "/networks/" + netId, marked(Reply::Raw(204, "", "")));

    auto st = net->Stop({"pau2"});
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok());
      // Callers can tell this outcome from other failures by the kind of the error, without
      // matching its text.
      EXPECT_TRUE(docker::IsKeptPaused(st.error()));
      EXPECT_EQ(st.error().Message(), c.error);
    }
    std::vector<std::string> detached, lines;
    for (const auto& r : engine.Requests()) {
      lines.push_back(r.method + " " + r.path);
      // The route has no version prefix, unlike the path stored in the line above, so it can be
      // compared with the plain string.
      if (r.route == "/networks/" + netId + "/disconnect") detached.emplace_back(r.Json().at("Container").as_string());
    }
    EXPECT_EQ(detached, c.detached);
    EXPECT_EQ(lines, c.sent);
  }
}

// Attaching a paused container breaks it on Podman as detaching does: it is
// not sent there, and is on Docker.
TEST_F(NetworkTest, ConnectOnPodmanLeavesAPausedContainerAlone) {
  struct Case {
    const char* name;
    bool podman;
    const char* container;
    // Whether the connect request goes out. The engine would accept it, so this is also whether
    // the call succeeds.
    bool sent;
  };
  const Case cases[] = {
      {"podman, paused", true, "pau1", false},
      {"podman, running", true, "run1", true},
      {"docker, paused", false, "pau1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    auto made = docker::Client::New({engine.DockerHost(), kApi, ""});
    ASSERT_TRUE(made.ok()) << made.error().Message();
    auto marked = [&](Reply r) { return c.podman ? r.WithHeader("Libpod-Api-Version", "4.3.1") : r; };
    // Marked here, unlike in the Stop test: no network inspect comes before the connect, so the
    // create answer is what can show that the engine is Podman.
    engine.On("POST", "/networks/create", marked(Reply::Json(201, std::string(R"({"Id":")") + kNetworkId + R"("})")));
    engine.OnRegex("GET", "/containers/[^/]+/json", [&](const EngineRequest& r) {
      const bool paused = r.route.find("/pau") != std::string::npos;
      return marked(Reply::Json(200, std::string(R"({"State":{"Running":true,"Paused":)") + (paused ? "true" : "false") + "}}"));
    });
    engine.On("POST", std::string("/networks/") + kNetworkId + "/connect", marked(Reply::Json(200, "{}")));
    auto net = Create(*made);
    ASSERT_TRUE(net.ok()) << net.error().Message();

    auto st = net->ConnectContainer(c.container);
    EXPECT_EQ(st.ok(), c.sent);
    if (!c.sent) {
      EXPECT_TRUE(docker::IsKeptPaused(st.error()));
      EXPECT_EQ(st.error().Message(),
                "it is paused, and Podman leaves a paused container that it attaches to a network unusable");
    }
    // Counted at the engine as well, because an error returned after the request had gone out
    // would come too late for the container.
    EXPECT_EQ(engine.Requests("POST", std::string("/networks/") + kNetworkId + "/connect").size(), c.sent ? 1u : 0u);
  }
}

TEST_F(NetworkTest, StopOfANetworkThatIsGoneSendsNothingMore) {
  Network net = created();
  engine_.On("GET", std::string("/networks/") + kNetworkId,
             Reply::Json(404, std::string(R"({"message":"network )") + kNetworkId + R"( not found"})"));

  auto st = net.Stop();
  ASSERT_FALSE(st.ok());
  // A missing network is reported in words of its own, with the id that was asked for, and not as
  // "Error response from daemon:" followed by the message in the answer.
  EXPECT_EQ(st.error().Message(), std::string("Error: No such network: ") + kNetworkId);
  // The failed inspect ends the tear-down: neither a disconnect nor a DELETE follows.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + path("/networks/" + std::string(kNetworkId))}));
}

}  // namespace
}  // namespace portlark::network
