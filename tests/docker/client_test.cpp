// The Engine API client against the fake engine: the exact requests, what is
// read from the answers, the API version negotiation and the error texts.
#include "docker/client.h"
#include "docker/connection.h"
#include "support/fake_engine.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace portlark::docker {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::EngineRequest;
using testing::FakeEngine;
using testing::Reply;

// An empty version makes Client::New negotiate one, while a given version is used as it stands.
// ASSERT macros need a void function, so a failure is recorded with EXPECT and comes back as null.
// Callers therefore assert the pointer before they use it.
std::shared_ptr<Client> mustConnect(const std::string& host, const std::string& version = "") {
  auto client = Client::New(Config{host, version, ""});
  EXPECT_TRUE(client.ok()) << client.error().Message();
  return client.ok() ? *client : nullptr;
}

// GoogleTest builds a new fixture object for each test, so reply rules and recorded requests do
// not carry over from one test to the next. The client negotiates against the engine's default
// answer, which is why the expected targets below start with /v1.23.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = mustConnect(engine_.DockerHost());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
    // client_ without checking it again.
    ASSERT_TRUE(client_);
    engine_.ClearRequests();  // the version question asked at creation
  }

  // The one request the last call sent.
  EngineRequest onlyRequest() {
    auto requests = engine_.Requests();
    // A wrong count is recorded without stopping the test, since this function returns a value.
    // With no request the caller gets an empty EngineRequest, because back() on an empty vector is
    // undefined; with several it gets the last one.
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? EngineRequest{} : requests.back();
  }

  // Members are destroyed in reverse order, so declaring the engine first keeps it alive until the
  // client that talks to it is gone.
  FakeEngine engine_;
  std::shared_ptr<Client> client_;
};

// Each row installs one reply, makes one call that checks the decoded result, and then has the
// recorded request compared in full. The route of a rule has no version prefix, the target has:
// the rule /networks/net1 answers the request for /v1.23/networks/net1.
TEST_F(ClientTest, SendsEachRequestExactlyAndReadsItsAnswer) {
  struct Case {
    std::string name;
    std::string method;
    std::string route;  // for the reply rule
    Reply reply;
    std::function<void(Client&)> call;  // makes the call and checks what it returned
    std::string target;                 // expected, with the version prefix and the query
    std::string body;                   // expected exactly; empty: none
  };
  // The "container create" row captures this object by reference, so it has to outlive the table.
  // Its ports and arguments must match that row's expected body, which is compared as text,
  // including the order of the keys.
  ContainerCreate create;
  create.image = "zerevant/portlark:latest";
  create.cmd = {"--host", "--policy", "random", "--remote-client", "8080", "10.0.0.2:80:c1"};
  create.exposedPorts = {"8080/tcp", "9923/tcp"};
  create.portBindings = {{"8080/tcp", {{"0.0.0.0", "8080"}}}, {"9923/tcp", {{"0.0.0.0", "40123"}}}};

  const std::vector<Case> cases = {
      {"image list", "GET", "/images/json",
       Reply::Json(200, R"([{"Id":"sha256:1","RepoTags":["a:1","zerevant/portlark:latest"]},{"RepoTags":null}])"),
       [](Client& c) {
         auto images = c.ImageList();
         ASSERT_TRUE(images.ok()) << images.error().Message();
         ASSERT_EQ(images->size(), 2u);
         EXPECT_THAT((*images)[0].repoTags, ElementsAre("a:1", "zerevant/portlark:latest"));
         // The second image has "RepoTags":null, which must read as no tags and not as a decoding
         // error.
         EXPECT_THAT((*images)[1].repoTags, IsEmpty());
       },
       "/v1.23/images/json", ""},
      {"network create", "POST", "/networks/create", Reply::Json(201, R"({"Id":"net1","Warning":""})"),
       [](Client& c) {
         auto id = c.NetworkCreate("portlark_abcdefghij");
         ASSERT_TRUE(id.ok()) << id.error().Message();
         // The identifier is taken from Id; the empty Warning beside it does not turn the answer
         // into a failure.
         EXPECT_EQ(*id, "net1");
       },
       "/v1.23/networks/create", R"({"Name":"portlark_abcdefghij","Internal":true})"},
      {"network connect", "POST", "/networks/net1/connect", Reply::Json(200, ""),
       [](Client& c) {
         auto s = c.NetworkConnect("net1", "c1");
         EXPECT_TRUE(s.ok()) << s.error().Message();
       },
       "/v1.23/networks/net1/connect", R"({"Container":"c1"})"},
      {"network disconnect, forced", "POST", "/networks/net1/disconnect", Reply::Json(200, ""),
       [](Client& c) {
         auto s = c.NetworkDisconnect("net1", "c1", true);
         EXPECT_TRUE(s.ok()) << s.error().Message();
       },
       "/v1.23/networks/net1/disconnect", R"({"Container":"c1","Force":true})"},
      {"network disconnect, not forced", "POST", "/networks/net1/disconnect", Reply::Json(200, ""),
       [](Client& c) { EXPECT_TRUE(c.NetworkDisconnect("net1", "c2", false).ok()); },
       "/v1.23/networks/net1/disconnect", R"({"Container":"c2","Force":false})"},
      {"network inspect", "GET", "/networks/net1",
       Reply::Json(200, R"({"Name":"portlark_x","Id":"net1","Containers":{"c1":{"Name":"a"},"c2":{}}})"),
       [](Client& c) {
         auto n = c.NetworkInspectById("net1");
         ASSERT_TRUE(n.ok()) << n.error().Message();
         // The identifiers are the keys of the Containers object. What stands under a key does not
         // matter: c1 has a name, c2 an empty object, and both are listed. The order is left open.
         EXPECT_THAT(n->containers, UnorderedElementsAre("c1", "c2"));
       },
       "/v1.23/networks/net1", ""},
      {"network inspect without containers", "GET", "/networks/net1", Reply::Json(200, R"({"Containers":null})"),
       [](Client& c) {
         auto n = c.NetworkInspectById("net1");
         ASSERT_TRUE(n.ok()) << n.error().Message();
         // A null Containers is read as a network without containers, like an empty object.
         EXPECT_THAT(n->containers, IsEmpty());
       },
       "/v1.23/networks/net1", ""},
      {"network remove", "DELETE", "/networks/net1", Reply::Raw(204, "", ""),
       [](Client& c) { EXPECT_TRUE(c.NetworkRemove("net1").ok()); }, "/v1.23/networks/net1", ""},
      {"container list", "GET", "/containers/json", Reply::Json(200, R"([{"Id":"c1","Names":["/a"]},{"Id":"c2"}])"),
       [](Client& c) {
         // The key and value become the JSON {"label":{"a=b":true}}, which the expected target
         // shows percent-encoded. The target also fixes the order of the parameters: all, filters,
         // limit.
         auto ids = c.ContainerList("label", "a=b");
         ASSERT_TRUE(ids.ok()) << ids.error().Message();
         // Neither entry carries a State, and both are still taken.
         EXPECT_THAT(*ids, ElementsAre("c1", "c2"));
       },
       "/v1.23/containers/json?all=1&filters=%7B%22label%22%3A%7B%22a%3Db%22%3Atrue%7D%7D&limit=0", ""},
      {"container inspect", "GET", "/containers/c1/json",
       Reply::Json(200, R"({"Id":"c1","Config":{"Labels":{"a":"b","k":"x=y"}},
                            "NetworkSettings":{"Networks":{"bridge":{"IPAddress":"172.17.0.2"},
                                                           "portlark_x":{"IPAddress":""}}}})"),
       [](Client& c) {
         auto i = c.ContainerInspectById("c1");
         ASSERT_TRUE(i.ok()) << i.error().Message();
         EXPECT_TRUE(i->hasNetworkSettings);
         // A network without an address stays in the map with an empty string, so the caller can
         // still see that the container is attached to it.
         EXPECT_EQ(i->networkIPs, (std::map<std::string, std::string>{{"bridge", "172.17.0.2"}, {"portlark_x", ""}}));
         // A label value may itself hold an equals sign: k keeps the whole of x=y.
         EXPECT_EQ(i->labels, (std::map<std::string, std::string>{{"a", "b"}, {"k", "x=y"}}));
       },
       "/v1.23/containers/c1/json", ""},
      {"container create", "POST", "/containers/create", Reply::Json(201, R"({"Id":"new1","Warnings":[]})"),
       [&](Client& c) {
         // The values come from the object declared before the table; the row's expected body is
         // the same data written out by hand.
         auto id = c.ContainerCreateFrom(create);
         ASSERT_TRUE(id.ok()) << id.error().Message();
         EXPECT_EQ(*id, "new1");
       },
       "/v1.23/containers/create",
       R"({"Image":"zerevant/portlark:latest",)"
       R"("Cmd":["--host","--policy","random","--remote-client","8080","10.0.0.2:80:c1"],)"
       R"("ExposedPorts":{"8080/tcp":{},"9923/tcp":{}},)"
       R"("HostConfig":{"PortBindings":{"8080/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}],)"
       R"("9923/tcp":[{"HostIp":"0.0.0.0","HostPort":"40123"}]}}})"},
      {"container start", "POST", "/containers/c1/start", Reply::Raw(204, "", ""),
       [](Client& c) { EXPECT_TRUE(c.ContainerStart("c1").ok()); }, "/v1.23/containers/c1/start", ""},
      {"container kill", "POST", "/containers/c1/kill", Reply::Raw(204, "", ""),
       [](Client& c) { EXPECT_TRUE(c.ContainerKill("c1").ok()); }, "/v1.23/containers/c1/kill", ""},
      {"identifiers are encoded in paths", "GET", "/containers/a%20b%2Fc/json", Reply::Json(200, "{}"),
       [](Client& c) {
         // The space and the slash must be escaped, giving a%20b%2Fc. A bare slash would split the
         // identifier into two path segments and address something else.
         auto i = c.ContainerInspectById("a b/c");
         ASSERT_TRUE(i.ok()) << i.error().Message();
         // The answer is an empty object, which decodes without error and merely leaves the
         // network settings unset.
         EXPECT_FALSE(i->hasNetworkSettings);
       },
       "/v1.23/containers/a%20b%2Fc/json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.ClearRequests();
    // Some rows share a method and route but need different answers, such as the two inspects of
    // net1, so this relies on a new rule taking the place of the earlier one.
    engine_.On(c.method, c.route, c.reply);
    // A failed ASSERT inside the row's function returns from that function alone, so the request
    // is still checked below.
    c.call(*client_);
    EngineRequest r = onlyRequest();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    // A request without a body must not announce a content type; one with a body must declare it
    // as JSON.
    if (c.body.empty()) {
      EXPECT_FALSE(r.HasHeader("Content-Type"));
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
    // The Host header is this fixed word, not the address at which the engine listens.
    EXPECT_EQ(r.Header("Host"), "docker");
  }
}

// The value holds double quotes, so it has to be escaped for JSON first and percent-encoded
// afterwards. Comparing parsed JSON checks the meaning and leaves the exact spelling of the
// escapes open.
TEST_F(ClientTest, ContainerListFilterDecodesToTheKeyAndValue) {
  engine_.On("GET", "/containers/json", Reply::Json(200, "[]"));
  auto ids = client_->ContainerList("label", "web \"1\"");
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  EXPECT_THAT(*ids, IsEmpty());
  EngineRequest r = onlyRequest();
  // Checking the count as well as the three values below shows that no further parameter is sent.
  EXPECT_EQ(r.query.size(), 3u);
  EXPECT_EQ(boost::json::parse(r.query["filters"]), boost::json::parse(R"({"label":{"web \"1\"":true}})"));
  EXPECT_EQ(r.query["limit"], "0");
  EXPECT_EQ(r.query["all"], "1");
}

// The daemon's name filter matches any name that holds the text; "name"
// asks for the one name, "id" keeps the daemon's prefix match.
TEST_F(ClientTest, ContainerListByNameAsksForExactlyThatName) {
  // One empty list serves all rows, since the loop looks at the filter that was sent and not at
  // the containers returned.
  engine_.On("GET", "/containers/json", Reply::Json(200, "[]"));
  struct Case {
    const char* key;
    const char* value;
    // The text expected as the key inside the filter object, before any percent-encoding.
    const char* sent;
  };
  // A name becomes an anchored pattern with an optional slash in front, and a slash given by the
  // caller is dropped, so b2 and /b2 both send ^/?b2$. Pattern characters are escaped: without
  // that, the dot of web.1 would also match webx1. Hyphen and underscore stay as they are, and so
  // do the values of the other keys.
  const Case cases[] = {
      {"name", "b2", "^/?b2$"},
      {"name", "/b2", "^/?b2$"},
      {"name", "web.1", "^/?web\\.1$"},
      {"name", "a+b*c?(d)|[e]{f}^$\\", "^/?a\\+b\\*c\\?\\(d\\)\\|\\[e\\]\\{f\\}\\^\\$\\\\$"},
      {"name", "my_app-2", "^/?my_app-2$"},
      {"id", "3f2a", "3f2a"},
      {"label", "tier=web", "tier=web"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    engine_.ClearRequests();
    auto ids = client_->ContainerList(c.key, c.value);
    ASSERT_TRUE(ids.ok()) << ids.error().Message();
    EngineRequest r = onlyRequest();
    // For the first row this compares with {"name":{"^/?b2$":true}}. The extra parentheses are
    // needed because the preprocessor splits macro arguments at commas inside braces.
    EXPECT_EQ(boost::json::parse(r.query["filters"]), (boost::json::object{{c.key, boost::json::object{{c.sent, true}}}}));
  }
}

// Listed with all=1 (Podman leaves paused containers out otherwise): only
// those that run are taken, paused and restarting ones among them.
TEST_F(ClientTest, ContainerListTakesTheContainersThatRun) {
  // Every identifier names its own state, so the expected list below reads as the list of accepted
  // states.
  engine_.On("GET", "/containers/json", Reply::Json(200, R"([
      {"Id":"running","State":"running"}, {"Id":"paused","State":"paused"},
      {"Id":"restarting","State":"restarting"}, {"Id":"exited","State":"exited"},
      {"Id":"created","State":"created"}, {"Id":"dead","State":"dead"}, {"Id":"removing","State":"removing"},
      {"Id":"stopping","State":"stopping"}, {"Id":"unsaid"}, {"Id":"null","State":null}])"));
  auto ids = client_->ContainerList("label", "tier");
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  // A missing or null State counts as running, so an answer that does not tell the state loses no
  // container. A container that is stopping is left out, like those that have exited. The order of
  // the answer is kept.
  EXPECT_THAT(*ids, ElementsAre("running", "paused", "restarting", "unsaid", "null"));

  // A State of the wrong type is different from a missing one: it fails the whole list instead of
  // being taken as unsaid.
  engine_.On("GET", "/containers/json", Reply::Json(200, R"([{"Id":"c1","State":1}])"));
  ids = client_->ContainerList("label", "tier");
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().Message(), "cannot decode the daemon's answer: State is not a string");
}

TEST_F(ClientTest, ImagePullAsksForAllTagsWithAnEmptyCredential) {
  struct Case {
    std::string image;
    std::string target;
  };
  // The tag is cut off, so the first two rows send the same target. A colon followed by a slash
  // belongs to the registry's port and must stay: localhost:5000/tools keeps its 5000.
  const std::vector<Case> cases = {
      {"docker.io/zerevant/portlark", "/v1.23/images/create?fromImage=docker.io%2Fzerevant%2Fportlark"},
      {"docker.io/zerevant/portlark:latest", "/v1.23/images/create?fromImage=docker.io%2Fzerevant%2Fportlark"},
      {"localhost:5000/tools", "/v1.23/images/create?fromImage=localhost%3A5000%2Ftools"},
  };
  // As written here, the first message ends in a newline and the last one does not, so the final
  // message has to be delivered although no newline closes it.
  engine_.On("POST", "/images/create", Reply::Stream({R"({"status":"Pulling from zerevant/portlark","id":"latest"})"
                                                      "\n",
                                                      R"({"status":"Done"})"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    engine_.ClearRequests();
    auto stream = client_->ImagePull(c.image);
    ASSERT_TRUE(stream.ok()) << stream.error().Message();
    // Next() has three outcomes: an error, a message, or success without a message, which marks
    // the end of the stream. Hence both the result and the optional inside it are checked before
    // they are dereferenced.
    auto first = (*stream)->Next();
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ(**first, boost::json::parse(R"({"status":"Pulling from zerevant/portlark","id":"latest"})"));
    auto second = (*stream)->Next();
    ASSERT_TRUE(second.ok() && second->has_value());
    auto end = (*stream)->Next();
    ASSERT_TRUE(end.ok());
    // The regular end of the body is not an error.
    EXPECT_FALSE(end->has_value());

    EngineRequest r = onlyRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.Header("X-Registry-Auth"), "e30=");
    // All parameters of a pull travel in the query and the header, so the body stays empty.
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ClientTest, EventsAsksForEverythingFromNowOn) {
  engine_.On("GET", "/events", Reply::Stream({R"({"Type":"container","status":"start","id":"c1"})"}));
  auto stream = client_->Events();
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  auto event = (*stream)->Next();
  ASSERT_TRUE(event.ok() && event->has_value());
  // The first star opens the result, the second the optional, which leaves the JSON object of the
  // event.
  EXPECT_EQ((**event).at("id"), "c1");
  EngineRequest r = onlyRequest();
  EXPECT_EQ(r.method, "GET");
  // No query follows the path. A since, until or filters parameter would narrow what the daemon
  // reports.
  EXPECT_EQ(r.target, "/v1.23/events");
}

TEST_F(ClientTest, ContainerInspectWithoutNetworkSettings) {
  struct Case {
    std::string answer;
    bool hasNetworkSettings;
  };
  // The flag turns on whether Networks is an object, not on whether NetworkSettings is there:
  // {"NetworkSettings":{}} gives false, while an empty Networks object gives true. Callers can
  // thus tell a container on no network from an answer that does not say.
  const std::vector<Case> cases = {
      {R"({"Id":"c1"})", false},
      {R"({"NetworkSettings":null})", false},
      {R"({"NetworkSettings":{}})", false},
      {R"({"NetworkSettings":{"Networks":null}})", false},
      {R"({"NetworkSettings":{"Networks":{}},"Config":{"Labels":null}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    engine_.On("GET", "/containers/c1/json", Reply::Json(200, c.answer));
    auto inspect = client_->ContainerInspectById("c1");
    ASSERT_TRUE(inspect.ok()) << inspect.error().Message();
    EXPECT_EQ(inspect->hasNetworkSettings, c.hasNetworkSettings);
    EXPECT_THAT(inspect->networkIPs, IsEmpty());
    // This covers the last row too, where Labels is null and must read as no labels.
    EXPECT_THAT(inspect->labels, IsEmpty());
  }
}

TEST_F(ClientTest, UndecodableAnswersAreErrors) {
  // The list breaks off after a comma, so the answer is not valid JSON at all.
  engine_.On("GET", "/containers/json", Reply::Json(200, R"([{"Id":"c1"},)"));
  auto list = client_->ContainerList("id", "c1");
  ASSERT_FALSE(list.ok());
  // The text is left open here and merely has to be there. The second case is valid JSON of the
  // wrong shape, and its message is compared in full.
  EXPECT_FALSE(list.error().Message().empty());

  engine_.On("GET", "/images/json", Reply::Json(200, R"({"not":"a list"})"));
  auto images = client_->ImageList();
  ASSERT_FALSE(images.ok());
  EXPECT_EQ(images.error().Message(), "cannot decode the daemon's answer: the image list is not an array");
}

// Each row has an engine of its own, because the version is settled while the client is being
// created and the engine must be prepared before that.
TEST(ApiVersionTest, NegotiatedOnceAtCreation) {
  struct Case {
    std::string name;
    std::function<void(FakeEngine&)> setUp;
    std::string configured;  // DOCKER_API_VERSION
    std::string expected;
  };
  // The result is the larger of 1.23 and the engine's minimum, the second argument of SetVersion;
  // the engine's newest version does not raise it, so 1.43 with minimum 1.12 gives 1.23. The parts
  // compare as numbers: 9 is below 23 and 100 above it, where comparing text would give the
  // reverse. Any failure to learn the version falls back to 1.23.
  const std::vector<Case> cases = {
      {"old engine without a minimum", [](FakeEngine& e) { e.SetVersion("1.24", ""); }, "", "1.23"},
      {"very old engine without /version", [](FakeEngine& e) { e.SetVersionMissing(); }, "", "1.23"},
      {"/version answered by a closed connection",
       [](FakeEngine& e) { e.On("GET", "/version", Reply::CloseSilently()); }, "", "1.23"},
      {"/version answered with text", [](FakeEngine& e) { e.On("GET", "/version", Reply::Text(200, "hello")); }, "",
       "1.23"},
      {"minimum below 1.23", [](FakeEngine& e) { e.SetVersion("1.43", "1.12"); }, "", "1.23"},
      {"minimum 1.9 is below 1.23 as numbers", [](FakeEngine& e) { e.SetVersion("1.43", "1.9"); }, "", "1.23"},
      {"minimum 1.24", [](FakeEngine& e) { e.SetVersion("1.45", "1.24"); }, "", "1.24"},
      {"minimum 1.44", [](FakeEngine& e) { e.SetVersion("1.52", "1.44"); }, "", "1.44"},
      {"minimum 1.100 is above 1.23 as numbers", [](FakeEngine& e) { e.SetVersion("1.200", "1.100"); }, "", "1.100"},
      {"configured version used as given", [](FakeEngine& e) { e.SetVersion("1.52", "1.44"); }, "1.41", "1.41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    // This has to run before the client is created, as creation sends the question at once.
    c.setUp(engine);
    auto client = mustConnect(engine.DockerHost(), c.configured);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->ApiVersion(), c.expected);

    auto asked = engine.Requests();
    if (c.configured.empty()) {
      // One request is expected even where the question fails, so a failed question is not
      // repeated. Its path has no version prefix, since the version is not known yet.
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].method, "GET");
      EXPECT_EQ(asked[0].target, "/version");
    } else {
      // A configured version is not checked with the daemon, even when it lies below the minimum:
      // 1.41 stays although the engine states 1.44.
      EXPECT_THAT(asked, IsEmpty());
    }

    engine.ClearRequests();
    engine.On("POST", "/containers/c1/kill", Reply::Raw(204, "", ""));
    EXPECT_TRUE(client->ContainerKill("c1").ok());
    auto after = engine.Requests();
    ASSERT_EQ(after.size(), 1u);
    // ApiVersion() alone would not show that the version is used, so an ordinary request must
    // carry it in its path as well.
    EXPECT_EQ(after[0].path, "/v" + c.expected + "/containers/c1/kill");
  }
}

// Creation succeeds without a daemon, because a failed version question is not treated as an
// error. The first real request then reports that nothing answers.
TEST(ApiVersionTest, UnreachableDaemonKeepsTheBaseVersionAndFailsLater) {
#if defined(_WIN32)
  const std::string host = "npipe:////./pipe/portlark-no-such-pipe";
#else
  // The directory is missing as well as the socket, so the connection attempt fails with "no such
  // file or directory".
  const std::string host = "unix:///tmp/portlark-no-such-dir/docker.sock";
#endif
  auto client = mustConnect(host);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->ApiVersion(), "1.23");
  auto images = client->ImageList();
  ASSERT_FALSE(images.ok());
  EXPECT_EQ(images.error().Message(), "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?");
}

TEST_F(ClientTest, DaemonErrorsCarryTheDaemonsMessage) {
  struct Case {
    std::string name;
    std::string method;
    std::string route;
    Reply reply;
    std::function<util::Status(Client&)> call;
    std::string expected;
  };
  // The calls return results of different types. These wrappers reduce them to a Status so that
  // one function type fits the whole table.
  auto inspectContainer = [](Client& c) -> util::Status {
    auto r = c.ContainerInspectById("c1");
    return r.ok() ? util::Status() : util::Status(r.error());
  };
  auto inspectNetwork = [](Client& c) -> util::Status {
    auto r = c.NetworkInspectById("n1");
    return r.ok() ? util::Status() : util::Status(r.error());
  };
  // No wrapper is needed here, as this call already returns a Status.
  auto connect = [](Client& c) { return c.NetworkConnect("n1", "c1"); };
  auto create = [](Client& c) -> util::Status {
    auto r = c.NetworkCreate("portlark_x");
    return r.ok() ? util::Status() : util::Status(r.error());
  };
  auto pull = [](Client& c) -> util::Status {
    auto r = c.ImagePull("docker.io/zerevant/portlark");
    return r.ok() ? util::Status() : util::Status(r.error());
  };
  auto events = [](Client& c) -> util::Status {
    auto r = c.Events();
    return r.ok() ? util::Status() : util::Status(r.error());
  };
  // A message is taken out of JSON when the content type says JSON; other bodies are quoted as
  // text with one trailing newline cut, so " two\n\n" keeps its second-last newline. An empty body
  // yields the status line instead. A 404 on an inspect starts with "Error: " and, for a network,
  // is built from the identifier: the body "not here" does not appear.
  const std::vector<Case> cases = {
      {"JSON message", "POST", "/networks/create", Reply::Json(500, R"({"message":"boom"})" "\n"), create,
       "Error response from daemon: boom"},
      {"JSON with a charset", "POST", "/networks/create",
       Reply::Raw(409, "application/json; charset=utf-8", R"({"message":"network with name portlark_x exists"})"),
       create, "Error response from daemon: network with name portlark_x exists"},
      {"plain text, one trailing newline trimmed", "POST", "/networks/n1/connect",
       Reply::Text(500, "container c1 is not running\n"), connect,
       "Error response from daemon: container c1 is not running"},
      {"plain text keeps the rest as it is", "POST", "/networks/n1/connect", Reply::Text(409, " two\n\n"), connect,
       "Error response from daemon:  two\n"},
      {"JSON-looking text without a JSON type", "POST", "/networks/n1/connect",
       Reply::Text(500, R"({"message":"x"})"), connect, R"(Error response from daemon: {"message":"x"})"},
      {"404 on connect is not an inspect", "POST", "/networks/n1/connect",
       Reply::Json(404, R"({"message":"network n1 not found"})"), connect,
       "Error response from daemon: network n1 not found"},
      {"404 on a container inspect", "GET", "/containers/c1/json",
       Reply::Json(404, R"({"message":"No such container: c1"})"), inspectContainer, "Error: No such container: c1"},
      {"404 on a network inspect", "GET", "/networks/n1", Reply::Text(404, "not here\n"), inspectNetwork,
       "Error: No such network: n1"},
      {"500 on an inspect", "GET", "/networks/n1", Reply::Json(500, R"({"message":"oops"})"), inspectNetwork,
       "Error response from daemon: oops"},
      {"a stream refused", "POST", "/images/create",
       Reply::Json(404, R"({"message":"pull access denied for zerevant/portlark"})"), pull,
       "Error response from daemon: pull access denied for zerevant/portlark"},
      {"the event stream refused", "GET", "/events", Reply::Text(500, "no events today\n"), events,
       "Error response from daemon: no events today"},
      {"empty body", "POST", "/networks/create", Reply::Raw(503, "", ""), create,
       "Error response from daemon: 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that share a route again depend on the new rule replacing the old one.
    engine_.On(c.method, c.route, c.reply);
    util::Status status = c.call(*client_);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().Message(), c.expected);
  }
  // 3xx counts as success.
  engine_.On("POST", "/containers/c1/start", Reply::Raw(304, "", ""));
  // The daemon answers 304 when the container is already started, so starting it twice is no
  // failure.
  EXPECT_TRUE(client_->ContainerStart("c1").ok());
}

// A TCP port that refuses connections: bound, then closed.
int refusingPort() {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The number is read while the acceptor is still
  // open; its destructor closes the socket on return.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(ConnectErrorTest, TextsForFailuresToConnect) {
  std::string notADir = ::testing::TempDir() + "/portlark-plain-file";
  // The temporary stream is closed at the end of this statement, leaving an ordinary file. Using
  // its path as a directory below then makes the connection fail with "Not a directory".
  std::ofstream(notADir) << "x";
  std::string refusedHost = "tcp://127.0.0.1:" + std::to_string(refusingPort());
  struct Case {
    std::string host;
    std::string expected;
  };
  // A refused connection and a missing socket both read as an absent daemon. Other causes keep the
  // system's own text, as the socket path below an ordinary file shows.
  const std::vector<Case> cases = {
      {refusedHost, "Cannot connect to the Docker daemon at " + refusedHost + ". Is the docker daemon running?"},
#if defined(_WIN32)
      {"npipe:////./pipe/portlark-missing",
       "Cannot connect to the Docker daemon at npipe:////./pipe/portlark-missing. Is the docker daemon running?"},
#else
      {"unix:///tmp/portlark-missing/docker.sock",
       "Cannot connect to the Docker daemon at unix:///tmp/portlark-missing/docker.sock. Is the docker daemon "
       "running?"},
      {"unix://" + notADir + "/docker.sock", "An error occurred trying to connect: Not a directory"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // With a version given, creation sends nothing, so the list request below is the first attempt
    // to connect.
    auto client = mustConnect(c.host, "1.41");
    ASSERT_TRUE(client);
    auto ids = client->ContainerList("id", "c1");
    ASSERT_FALSE(ids.ok());
    EXPECT_EQ(ids.error().Message(), c.expected);
  }
}

// ConnectError is called directly here, which covers causes that are hard to bring about with a
// real connection.
TEST(ConnectErrorTest, WhichCausesMeanNoDaemon) {
  namespace errc = boost::system::errc;
  struct Case {
    boost::system::error_code ec;
    bool noDaemon;
  };
  // The same cause can arrive as a generic or as a system error code, so refusal and time-out
  // appear in both forms and must be treated alike. Denied permission, an unknown host and an
  // unreachable network do not suggest a stopped daemon and keep their own text.
  const std::vector<Case> cases = {
      {make_error_code(errc::connection_refused), true},
      {make_error_code(errc::no_such_file_or_directory), true},
      {make_error_code(errc::timed_out), true},
      {boost::asio::error::connection_refused, true},
      {boost::asio::error::timed_out, true},
      {make_error_code(errc::permission_denied), false},
      {boost::asio::error::host_not_found, false},
      {boost::asio::error::network_unreachable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ec.message());
    util::Error e = ConnectError("tcp://10.1.2.3:2375", c.ec);
    EXPECT_EQ(e.Message(), c.noDaemon ? "Cannot connect to the Docker daemon at tcp://10.1.2.3:2375. Is the docker "
                                        "daemon running?"
                                      : "An error occurred trying to connect: " + c.ec.message());
    // The original code stays in the error, so callers can examine the cause without reading the
    // text.
    EXPECT_EQ(e.Code(), c.ec);
  }
}

// The connection is made here and then closed without a single byte of answer, so the advice for
// an absent daemon would be wrong and the other text is expected.
TEST_F(ClientTest, NoAnswerAtAllIsAnErrorOfTheConnection) {
  engine_.On("POST", "/networks/n1/connect", Reply::CloseSilently());
  auto status = client_->NetworkConnect("n1", "c1");
  ASSERT_FALSE(status.ok());
  // Just the beginning is compared, because the rest is the text of the underlying error, which
  // may differ between platforms.
  EXPECT_THAT(status.error().Message(), ::testing::StartsWith("An error occurred trying to connect: "));

  engine_.On("GET", "/events", Reply::CloseSilently());
  auto events = client_->Events();
  // The failure shows when the stream is opened and does not wait for the first Next().
  ASSERT_FALSE(events.ok());
  EXPECT_THAT(events.error().Message(), ::testing::StartsWith("An error occurred trying to connect: "));
}

TEST_F(ClientTest, AnOrdinaryAnswerCutShortIsAnError) {
  // The header promises 100 bytes but just five follow. The missing part must be noticed as a
  // broken transfer, which is why the expected text is not that of a decoding error.
  engine_.On("GET", "/networks/n1",
             Reply::Wire("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"Con"));
  auto inspect = client_->NetworkInspectById("n1");
  ASSERT_FALSE(inspect.ok());
  EXPECT_EQ(inspect.error().Message(), "unexpected EOF");
}

TEST(ConcurrencyTest, ManyThreadsShareOneClient) {
  FakeEngine engine(FakeEngine::Listen::kTcp);
  // Each network's inspect names the network itself as its only container,
  // so an answer delivered to the wrong caller shows.
  engine.OnRegex("GET", "/networks/[^/]+", [](const EngineRequest& r) {
    // The route comes without the version prefix, so cutting the ten characters of /networks/ from
    // /networks/n3-7 leaves n3-7, and the answer is {"Containers":{"n3-7":{}}}.
    std::string id = r.route.substr(std::string("/networks/").size());
    return Reply::Json(200, R"({"Containers":{")" + id + R"(":{}}})");
  });
  auto client = mustConnect(engine.DockerHost());
  ASSERT_TRUE(client);
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  // Each thread counts in an element of its own, so no lock is needed, and the counters are read
  // after all threads have been joined.
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop goes on changing t. The rest can be captured by
    // reference, since the threads are joined before those variables go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = "n" + std::to_string(t) + "-" + std::to_string(i);
        auto inspect = client->NetworkInspectById(id);
        // Identifiers are unique across threads and rounds, so an answer meant for another caller
        // cannot pass as the right one.
        if (!inspect.ok() || inspect->containers != std::vector<std::string>{id}) ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  // One version question at creation plus 8 times 25 inspects makes 201; a lost or repeated
  // request would change the sum.
  EXPECT_EQ(engine.Requests().size(), 1u + kThreads * kEach);
}

TEST(ConcurrencyTest, AnOpenEventStreamDoesNotHoldUpOtherRequests) {
  FakeEngine engine;
  auto events = testing::StreamHandle::Make();
  engine.On("GET", "/events", Reply::Held(events));
  engine.On("GET", "/images/json", Reply::Json(200, R"([{"RepoTags":["x:1"]}])"));
  auto client = mustConnect(engine.DockerHost());
  ASSERT_TRUE(client);
  auto stream = client->Events();
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  // Waiting until the engine has the stream open makes sure that the next request really runs
  // beside it.
  ASSERT_TRUE(events->WaitOpened());

  // If the stream held the client's one connection or a lock, this call would wait for an event
  // that is pushed further down.
  auto images = client->ImageList();
  ASSERT_TRUE(images.ok()) << images.error().Message();
  EXPECT_EQ(images->size(), 1u);

  // The event is pushed after the other request has finished, which shows that the stream survived
  // it.
  events->Push(R"({"Type":"container"})");
  auto event = (*stream)->Next();
  ASSERT_TRUE(event.ok() && event->has_value());
  EXPECT_EQ((**event).at("Type"), "container");
}

// A daemon that takes requests and never answers must not hold the caller
// for ever: every kind of request ends at the client's deadline.
TEST(DeadlineTest, RequestsToADaemonThatNeverAnswersEndAtTheDeadline) {
  FakeEngine engine;
  // This rule is for the negotiation at the end of the test. The first client is given its version
  // and does not ask.
  engine.On("GET", "/version", Reply::Hang());
  engine.On("GET", "/networks/n1", Reply::Hang());
  engine.On("POST", "/containers/create", Reply::Hang());
  engine.On("GET", "/events", Reply::Hang());
  // The header comes, the rest of the body never does.
  auto partial = testing::StreamHandle::Make();
  // Pushed before the request arrives, so the answer starts with an unfinished object and then
  // stays open. The deadline must cover reading the body, not just waiting for the header.
  partial->Push(R"({"Id":)");
  engine.On("GET", "/containers/c1/json", Reply::Held(partial));
  auto made = Client::New(Config{engine.DockerHost(), "1.41", "", std::chrono::milliseconds(300)});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto client = *made;
  // The message names the host and the configured limit, here 300 ms.
  const std::string text = "The Docker daemon at " + engine.DockerHost() + " did not answer within 300 ms.";

  struct Case {
    const char* name;
    std::function<util::Status()> call;
  };
  const Case cases[] = {
      {"inspect", [&]() -> util::Status {
         auto r = client->NetworkInspectById("n1");
         return r ? util::Status() : r.error();
       }},
      {"create", [&]() -> util::Status {
         auto r = client->ContainerCreateFrom({});
         return r ? util::Status() : r.error();
       }},
      {"header of the event stream", [&]() -> util::Status {
         auto r = client->Events();
         return r ? util::Status() : r.error();
       }},
      {"body cut off", [&]() -> util::Status {
         auto r = client->ContainerInspectById("c1");
         return r ? util::Status() : r.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call runs in another thread so that its end can be awaited with a limit. The 20 s are
    // far beyond the 300 ms deadline and leave room for a slow machine.
    auto result = std::async(std::launch::async, c.call);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto status = result.get();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().Message(), text);
    // The error must also be recognisable by its kind, so that callers need not compare texts.
    EXPECT_TRUE(IsDeadlineExceeded(status.error()));
  }

  // Negotiating the version at creation is a request like any other.
  auto negotiated = std::async(std::launch::async, [&] {
    return Client::New(Config{engine.DockerHost(), "", "", std::chrono::milliseconds(300)});
  });
  ASSERT_EQ(negotiated.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto fallback = negotiated.get();
  ASSERT_TRUE(fallback.ok());
  // Running out of time while negotiating counts like any other failed version question: creation
  // succeeds with the base version.
  EXPECT_EQ((*fallback)->ApiVersion(), "1.23");
}

TEST(DeadlineTest, WithTimeoutGivesAClientOfItsOwnDeadline) {
  FakeEngine engine;
  // The answer's only piece comes after a second.
  engine.On("GET", "/networks/n1", Reply::Stream({R"({"Containers":{"c1":{}}})"}, std::chrono::milliseconds(1000)));
  auto patient = mustConnect(engine.DockerHost(), "1.41");
  ASSERT_TRUE(patient);
  // The answer's body takes 1000 ms, so 200 ms is too short for it, while the deadline of the
  // first client has to be longer than that second.
  auto hasty = patient->WithTimeout(std::chrono::milliseconds(200));
  EXPECT_EQ(hasty->Host(), patient->Host());
  // The new client takes over host and version and differs in its deadline.
  EXPECT_EQ(hasty->ApiVersion(), "1.41");
  auto r = hasty->NetworkInspectById("n1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "The Docker daemon at " + engine.DockerHost() + " did not answer within 200 ms.");
  // The first client keeps its own deadline.
  auto slow = patient->NetworkInspectById("n1");
  ASSERT_TRUE(slow.ok()) << slow.error().Message();
  EXPECT_EQ(slow->containers, std::vector<std::string>{"c1"});
}

// A streamed body has no deadline once its header came; Cancel ends a read
// in progress from another thread.
TEST(DeadlineTest, StreamsOutliveTheDeadlineAndAreEndedByCancel) {
  FakeEngine engine;
  auto events = testing::StreamHandle::Make();
  engine.On("GET", "/events", Reply::Held(events));
  auto made = Client::New(Config{engine.DockerHost(), "1.41", "", std::chrono::milliseconds(200)});
  ASSERT_TRUE(made.ok());
  auto stream = (*made)->Events();
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  ASSERT_TRUE(events->WaitOpened());
  // 500 ms is past the client's 200 ms deadline, so the event pushed next arrives at a time when
  // an ordinary request would already have failed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  events->Push(R"({"Type":"container"})");
  auto first = (*stream)->Next();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(first->has_value());

  auto second = std::async(std::launch::async, [&] { return (*stream)->Next(); });
  // The read is shown to be still waiting before it is cancelled, and the 300 ms again exceed the
  // deadline, which must not end it.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  (*stream)->Cancel();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto ended = second.get();
  ASSERT_FALSE(ended.ok());
  // A cancelled read carries asio's code for an aborted operation, which sets it apart from the
  // end of the stream and from a deadline.
  EXPECT_EQ(ended.error().Code(), boost::asio::error::operation_aborted);
  // Cancelling must also close the connection, which is seen here from the engine's side.
  EXPECT_TRUE(events->WaitClientGone());
  // Cancelled for good.
  EXPECT_FALSE((*stream)->Next().ok());
}

TEST_F(ClientTest, DaemonErrorsCarryTheirKind) {
  struct Case {
    const char* name;
    Reply reply;
    unsigned status;
    bool notFound;
    bool notConnected;
  };
  // Two rows share status 500 and differ in their message, so "not connected" has to be recognised
  // from the text. A missing container is recognised by status 404.
  const Case cases[] = {
      {"gone container", Reply::Json(404, R"({"message":"No such container: c1"})"), 404, true, false},
      {"not attached",
       Reply::Json(500, R"({"message":"container c1 is not connected to the network portlark_x"})"), 500, false,
       true},
      {"other failure", Reply::Json(500, R"({"message":"driver failed"})"), 500, false, false},
      {"conflict", Reply::Text(409, "marked for removal\n"), 409, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.On("POST", "/networks/n1/disconnect", c.reply);
    auto status = client_->NetworkDisconnect("n1", "c1", true);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(DaemonStatus(status.error()), c.status);
    EXPECT_EQ(IsNotFound(status.error()), c.notFound);
    EXPECT_EQ(IsNotConnected(status.error()), c.notConnected);
  }
  // An inspect's own 404 text keeps the kind; a failure to connect has none.
  engine_.On("GET", "/containers/gone/json", Reply::Json(404, R"({"message":"No such container: gone"})"));
  auto inspect = client_->ContainerInspectById("gone");
  ASSERT_FALSE(inspect.ok());
  EXPECT_EQ(inspect.error().Message(), "Error: No such container: gone");
  EXPECT_TRUE(IsNotFound(inspect.error()));
  engine_.On("GET", "/containers/cut/json", Reply::CloseSilently());
  auto cut = client_->ContainerInspectById("cut");
  ASSERT_FALSE(cut.ok());
  // Zero stands for an error without an HTTP status, as no answer came at all.
  EXPECT_EQ(DaemonStatus(cut.error()), 0u);
}

TEST_F(ClientTest, ContainerInspectReadsTheState) {
  struct Case {
    std::string state;
    bool running;
    bool paused;
    std::string health;
  };
  // Missing flags read as false, and a missing or null Health as an empty string. A paused
  // container still counts as running, so both flags can be true. The health is passed on even for
  // a container that does not run.
  const Case cases[] = {
      {R"({})", false, false, ""},
      {R"({"Running":true,"Paused":false})", true, false, ""},
      {R"({"Running":true,"Paused":true})", true, true, ""},
      {R"({"Running":true,"Health":{"Status":"starting","FailingStreak":0}})", true, false, "starting"},
      {R"({"Running":true,"Health":{"Status":"healthy"}})", true, false, "healthy"},
      {R"({"Running":false,"Health":{"Status":"unhealthy"}})", false, false, "unhealthy"},
      {R"({"Running":true,"Health":null})", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // The row's text is spliced in as the State object: the first row sends
    // {"Id":"c1","State":{}}.
    engine_.On("GET", "/containers/c1/json", Reply::Json(200, R"({"Id":"c1","State":)" + c.state + "}"));
    auto inspect = client_->ContainerInspectById("c1");
    ASSERT_TRUE(inspect.ok()) << inspect.error().Message();
    EXPECT_EQ(inspect->running, c.running);
    EXPECT_EQ(inspect->paused, c.paused);
    EXPECT_EQ(inspect->health, c.health);
  }
}

TEST_F(ClientTest, ContainerRemoveIsForced) {
  engine_.On("DELETE", "/containers/c1", Reply::Raw(204, "", ""));
  ASSERT_TRUE(client_->ContainerRemove("c1").ok());
  EngineRequest r = onlyRequest();
  // With force=1 the daemon also removes a container that is still running; without it such a
  // request is refused.
  EXPECT_EQ(r.target, "/v1.23/containers/c1?force=1");
}

}  // namespace
}  // namespace portlark::docker
