// The Swarm answers read into typed values, and the requests that ask for
// them: what each sends (filters, the API version they need) and what a
// malformed answer gives.
#include "docker/client.h"
#include "docker/swarm.h"
#include "support/fake_engine.h"

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace portlark::docker {
namespace {

using testing::EngineRequest;
using testing::FakeEngine;
using testing::Reply;

// A task as the engine lists it, trimmed to what is read and a little more.
std::string task(const std::string& id, const std::string& desired, const std::string& state,
                 const std::string& attachments) {
  // The arguments are spliced in unescaped. The id serves twice, so task("t1", ...) also gives the
  // error text "e-t1", which ties an error to its own task. The attachments go in without quotes
  // and must be JSON themselves, an array or the word null.
  return R"({"ID":")" + id + R"(","ServiceID":"svc1","NodeID":"node1","Slot":1,"DesiredState":")" + desired +
         R"(","Status":{"State":")" + state + R"(","Message":"started","Err":"e-)" + id +
         R"(","ContainerStatus":{"ContainerID":"c9"}},)"
         R"("NetworksAttachments":)" + attachments + "}";
}

// The last cases hold the reader to leniency about what is missing: an absent or null "Swarm"
// gives the same empty state as a successful read, not an error, and keys match whatever their
// case.
TEST(SwarmDecodeTest, InfoSaysWhereTheNodeStands) {
  struct Case {
    const char* name;
    const char* json;
    // Filled by position: node state, control available, node ID. The podman mark is not compared
    // here, as it comes from a response header and not from this JSON.
    SwarmState want;
  };
  const Case cases[] = {
      {"manager", R"({"Swarm":{"NodeID":"n1","LocalNodeState":"active","ControlAvailable":true,"Nodes":1}})",
       {"active", true, "n1"}},
      {"worker", R"({"Swarm":{"NodeID":"n2","LocalNodeState":"active","ControlAvailable":false}})",
       {"active", false, "n2"}},
      {"not in a swarm", R"({"Swarm":{"NodeID":"","LocalNodeState":"inactive","ControlAvailable":false}})",
       {"inactive", false, ""}},
      {"keys in another case", R"({"swarm":{"localnodestate":"locked"}})", {"locked", false, ""}},
      {"no swarm part at all (an old engine, Podman)", R"({"ID":"x"})", {"", false, ""}},
      {"null swarm part", R"({"Swarm":null})", {"", false, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = ReadSwarmState(boost::json::parse(c.json));
    ASSERT_TRUE(state.ok()) << state.error().Message();
    EXPECT_EQ(state->localNodeState, c.want.localNodeState);
    EXPECT_EQ(state->controlAvailable, c.want.controlAvailable);
    EXPECT_EQ(state->nodeId, c.want.nodeId);
  }
}

// The expected services are filled by position as ID, name, version and networks. A service
// without "Version" reads as version 0. When both network lists are present they are not merged:
// "old" in the spec and "new" in the task template give just "new".
TEST(SwarmDecodeTest, ServicesKeepTheirNetworksInTheSpecsOrder) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<Service> want;
  };
  const std::vector<Case> cases = {
      {"task template networks",
       R"([{"ID":"s1","Version":{"Index":31},"Spec":{"Name":"web","TaskTemplate":{"ContainerSpec":{},
            "Networks":[{"Target":"n-b","Aliases":["web"]},{"Target":"n-a"}]}}}])",
       {{"s1", "web", 31, {"n-b", "n-a"}}}},
      {"an older engine's service networks",
       R"([{"ID":"s2","Version":{"Index":7},"Spec":{"Name":"api","Networks":[{"Target":"front"}]}}])",
       {{"s2", "api", 7, {"front"}}}},
      {"the task template's list is the one read when both are there",
       R"([{"ID":"s3","Spec":{"Name":"x","Networks":[{"Target":"old"}],"TaskTemplate":{"Networks":[{"Target":"new"}]}}}])",
       {{"s3", "x", 0, {"new"}}}},
      {"no networks", R"([{"ID":"s4","Spec":{"Name":"lonely","TaskTemplate":{}}}])", {{"s4", "lonely", 0, {}}}},
      {"two services", R"([{"ID":"a","Spec":{"Name":"a"}},{"ID":"b","Spec":{"Name":"b"}}])",
       {{"a", "a", 0, {}}, {"b", "b", 0, {}}}},
      {"empty list", "[]", {}},
      {"null list", "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto services = ReadServices(boost::json::parse(c.json));
    ASSERT_TRUE(services.ok()) << services.error().Message();
    // Fatal on a mismatch, because the loop below indexes the result by the expected size.
    ASSERT_EQ(services->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*services)[i].id, c.want[i].id);
      EXPECT_EQ((*services)[i].name, c.want[i].name);
      EXPECT_EQ((*services)[i].version, c.want[i].version);
      // Vector equality minds the order, so "n-b" before "n-a" fails if the reader sorts the
      // networks.
      EXPECT_EQ((*services)[i].networks, c.want[i].networks);
    }
  }
}

TEST(SwarmDecodeTest, TasksCarryTheirStatesAndAddressesPerNetwork) {
  // Two attachments with three addresses between them, to tell one entry per network from one
  // entry per address.
  const std::string two = R"([{"Network":{"ID":"ingress1"},"Addresses":["10.0.0.7/24"]},
                              {"Network":{"ID":"ov1","Spec":{"Name":"web-net"}},"Addresses":["10.0.1.3/24","10.0.1.9/24"]}])";
  // The second task has null for its attachments, the third an attachment whose address list is
  // empty. The two must come out differently.
  auto tasks = ReadTasks(boost::json::parse(
      "[" + task("t1", "running", "running", two) + "," + task("t2", "shutdown", "starting", "null") + "," +
      task("t3", "running", "running", R"([{"Network":{"ID":"ov1"},"Addresses":[]}])") + "]"));
  ASSERT_TRUE(tasks.ok()) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 3u);
  const Task& t1 = (*tasks)[0];
  EXPECT_EQ(t1.id, "t1");
  EXPECT_EQ(t1.serviceId, "svc1");
  EXPECT_EQ(t1.nodeId, "node1");
  EXPECT_EQ(t1.desiredState, "running");
  EXPECT_EQ(t1.state, "running");
  EXPECT_EQ(t1.containerId, "c9");
  EXPECT_EQ(t1.error, "e-t1");
  ASSERT_EQ(t1.addresses.size(), 2u);
  EXPECT_EQ(t1.addresses[0].networkId, "ingress1");
  EXPECT_EQ(t1.addresses[0].address, "10.0.0.7");
  EXPECT_EQ(t1.addresses[1].networkId, "ov1");
  EXPECT_EQ(t1.addresses[1].address, "10.0.1.3");  // the first, without its prefix length
  // Desired and actual state differ in this task, so a reader that mixed up the two fields would
  // pass on the first task and fail here.
  EXPECT_EQ((*tasks)[1].desiredState, "shutdown");
  EXPECT_EQ((*tasks)[1].state, "starting");
  EXPECT_TRUE((*tasks)[1].addresses.empty());
  // An attachment without addresses still counts as one, with an empty address, whereas null
  // attachments above gave no entry at all.
  ASSERT_EQ((*tasks)[2].addresses.size(), 1u);
  EXPECT_EQ((*tasks)[2].addresses[0].address, "");
}

// Here the ID comes under "Id", where services and tasks have "ID". The "Containers" part is extra
// and must not disturb the reading.
TEST(SwarmDecodeTest, NetworkDetailSaysWhetherAContainerCanJoin) {
  auto detail = ReadNetworkDetail(boost::json::parse(
      R"({"Name":"web-net","Id":"ov1","Scope":"swarm","Driver":"overlay","Attachable":true,"Ingress":false,
          "Containers":{"c1":{}}})"));
  ASSERT_TRUE(detail.ok()) << detail.error().Message();
  EXPECT_EQ(detail->id, "ov1");
  EXPECT_EQ(detail->name, "web-net");
  EXPECT_EQ(detail->driver, "overlay");
  EXPECT_EQ(detail->scope, "swarm");
  EXPECT_TRUE(detail->attachable);
  EXPECT_FALSE(detail->ingress);
}

// A field that is missing may fall back to a default, but one of the wrong type must fail the
// whole read. The message names the kind of object and the field, or the list itself when the
// answer is not an array.
TEST(SwarmDecodeTest, FieldsOfAnotherTypeAreErrorsThatNameThem) {
  struct Case {
    const char* name;
    std::function<util::Status()> read;
    std::string error;
  };
  // The readers return results of different types. This keeps just the success or the error, so
  // that one table can hold calls to all of them.
  auto status = [](const auto& result) { return result.ok() ? util::Status() : util::Status(result.error()); };
  const Case cases[] = {
      {"ControlAvailable as text",
       [&] { return status(ReadSwarmState(boost::json::parse(R"({"Swarm":{"ControlAvailable":"yes"}})"))); },
       "cannot read info: \"ControlAvailable\" is not a boolean"},
      {"service list as an object", [&] { return status(ReadServices(boost::json::parse(R"({"ID":"s1"})"))); },
       "cannot read the service list: the answer is not an array"},
      {"service version as text",
       [&] { return status(ReadServices(boost::json::parse(R"([{"Version":{"Index":"3"}}])"))); },
       "cannot read service: \"Index\" is not a whole number"},
      {"service networks as an object",
       [&] { return status(ReadServices(boost::json::parse(R"([{"Spec":{"TaskTemplate":{"Networks":{}}}}])"))); },
       "cannot read service: \"Networks\" is not an array"},
      {"task state as a number",
       [&] { return status(ReadTasks(boost::json::parse(R"([{"Status":{"State":4}}])"))); },
       "cannot read task: \"State\" is a number, not a string"},
      {"task address as a number",
       [&] { return status(ReadTasks(boost::json::parse("[" + task("t", "running", "running", R"([{"Addresses":[5]}])") + "]"))); },
       "cannot read task: \"Addresses\" is a number, not a string"},
      {"network attachable as text",
       [&] { return status(ReadNetworkDetail(boost::json::parse(R"({"Attachable":"true"})"))); },
       "cannot read network: \"Attachable\" is not a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = c.read();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().Message(), c.error);
  }
}

// GoogleTest builds a new fixture for each test, so the fake engine and its routes are not shared
// between tests. Within a test they are, also across the cases of a table.
class SwarmClientTest : public ::testing::Test {
 protected:
  // Returns null when the client cannot be made, after recording the failure. A fatal assertion
  // cannot be used in a function that returns a value, so callers must assert on the pointer
  // before using it.
  std::shared_ptr<Client> connect(const std::string& version) {
    auto client = Client::New(Config{engine_.DockerHost(), version, ""});
    EXPECT_TRUE(client.ok()) << client.error().Message();
    // Forgets what was recorded so far, including the request of the previous case in a table.
    // Without this the count of exactly one request would fail from the second case on.
    engine_.ClearRequests();
    return client.ok() ? *client : nullptr;
  }

  FakeEngine engine_;
};

// The targets are compared in their percent-encoded form. Decoded, the first services filter reads
// {"name":{"web":true}}: each filter key maps to an object whose keys are the wanted values. The
// version in the path is the higher of the client's and the one the call needs, so 1.23 becomes
// 1.25 for /info while 1.41 stays.
TEST_F(SwarmClientTest, SendsEachRequestWithItsFiltersAndTheVersionItNeeds) {
  struct Case {
    std::string name;
    std::string version;  // the client's
    std::string route;
    std::string answer;
    // Makes the call and checks its typed result. A fatal assertion inside returns from this
    // function alone, and the loop still goes on to check the request.
    std::function<void(Client&)> call;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"info, from an older client version", "1.23", "/info",
       R"({"Swarm":{"LocalNodeState":"active","ControlAvailable":true}})",
       [](Client& c) {
         auto s = c.SwarmInfo();
         ASSERT_TRUE(s.ok()) << s.error().Message();
         EXPECT_TRUE(s->controlAvailable);
         // The fake answer carries no Libpod-Api-Version header, so the state is not marked as
         // Podman's.
         EXPECT_FALSE(s->podman);
       },
       "/v1.25/info"},
      {"services by name, a newer client version kept", "1.41", "/services", R"([{"ID":"s1","Spec":{"Name":"web"}}])",
       [](Client& c) {
         auto s = c.ServiceList("name", "web");
         ASSERT_TRUE(s.ok()) << s.error().Message();
         ASSERT_EQ(s->size(), 1u);
         EXPECT_EQ((*s)[0].id, "s1");
       },
       "/v1.41/services?filters=%7B%22name%22%3A%7B%22web%22%3Atrue%7D%7D"},
      {"services by ID prefix", "1.41", "/services", "[]",
       [](Client& c) {
         auto s = c.ServiceList("id", "3f");
         ASSERT_TRUE(s.ok()) << s.error().Message();
         EXPECT_TRUE(s->empty());
       },
       "/v1.41/services?filters=%7B%22id%22%3A%7B%223f%22%3Atrue%7D%7D"},
      {"tasks the swarm wants running", "1.41", "/tasks", "[" + task("t1", "running", "starting", "[]") + "]",
       [](Client& c) {
         auto t = c.TaskList("s1");
         ASSERT_TRUE(t.ok()) << t.error().Message();
         ASSERT_EQ(t->size(), 1u);
         // The filter is on the desired state, so a task that is meant to run but is still
         // starting belongs in the list.
         EXPECT_EQ((*t)[0].state, "starting");
       },
       "/v1.41/tasks?filters=%7B%22service%22%3A%7B%22s1%22%3Atrue%7D%2C%22desired-state%22%3A%7B%22running%22%3Atrue%7D%7D"},
      {"network detail", "1.41", "/networks/ov1", R"({"Id":"ov1","Driver":"overlay","Attachable":true})",
       [](Client& c) {
         auto n = c.NetworkDetailById("ov1");
         ASSERT_TRUE(n.ok()) << n.error().Message();
         EXPECT_TRUE(n->attachable);
       },
       "/v1.41/networks/ov1"},
      {"service and node events", "1.41", "/events", R"({"Type":"service","Action":"update"})",
       [](Client& c) {
         auto s = c.EventsOf({"service", "node"});
         ASSERT_TRUE(s.ok()) << s.error().Message();
         auto v = (*s)->Next();
         // Two things can go wrong: reading the event may fail, or the stream may end without one.
         // Both are ruled out before the target is checked.
         ASSERT_TRUE(v.ok() && v->has_value());
       },
       "/v1.41/events?filters=%7B%22type%22%3A%7B%22service%22%3Atrue%2C%22node%22%3Atrue%7D%7D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect(c.version);
    ASSERT_TRUE(client);
    // Events are read from a stream, the other routes answer with one JSON body. The two service
    // cases register the same route with different answers, so the later registration has to
    // replace the earlier one.
    engine_.On("GET", c.route, c.route == "/events" ? Reply::Stream({c.answer}) : Reply::Json(200, c.answer));
    c.call(*client);
    auto requests = engine_.Requests();
    // Exactly one: a call that asked the daemon something else first would be caught here.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, c.target);
  }
}

// Three failures that reach the caller in different ways: an answer of the wrong shape, a 404 with
// wording of the client's own, and a daemon error passed on with its status.
TEST_F(SwarmClientTest, AnswersThatCannotBeReadAndMissingNetworksAreErrors) {
  auto client = connect("1.41");
  ASSERT_TRUE(client);
  // The status is 200, so the failure can only come from decoding. The client puts its own prefix
  // before the reader's message.
  engine_.On("GET", "/tasks", Reply::Json(200, R"({"message":"not a list"})"));
  auto tasks = client->TaskList("s1");
  ASSERT_FALSE(tasks.ok());
  EXPECT_EQ(tasks.error().Message(), "cannot decode the daemon's answer: cannot read the task list: the answer is not an array");

  // The daemon's text is replaced by one that names the requested network, yet the error must
  // still be recognised as "not found".
  engine_.On("GET", "/networks/gone", Reply::Json(404, R"({"message":"network gone not found"})"));
  auto network = client->NetworkDetailById("gone");
  ASSERT_FALSE(network.ok());
  EXPECT_TRUE(IsNotFound(network.error()));
  EXPECT_EQ(network.error().Message(), "Error: No such network: gone");

  engine_.On("GET", "/services", Reply::Json(503, R"({"message":"This node is not a swarm manager."})"));
  auto services = client->ServiceList("name", "web");
  ASSERT_FALSE(services.ok());
  EXPECT_EQ(DaemonStatus(services.error()), 503u);
  EXPECT_EQ(services.error().Message(), "Error response from daemon: This node is not a swarm manager.");
}

// The body alone would read as an engine without a swarm part. The Libpod-Api-Version header is
// what sets the mark.
TEST_F(SwarmClientTest, PodmansAnswerIsMarked) {
  auto client = connect("1.41");
  ASSERT_TRUE(client);
  engine_.On("GET", "/info", Reply::Json(200, R"({"ID":"x"})").WithHeader("Libpod-Api-Version", "4.3.1"));
  auto state = client->SwarmInfo();
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_TRUE(state->podman);
}

}  // namespace
}  // namespace portlark::docker
