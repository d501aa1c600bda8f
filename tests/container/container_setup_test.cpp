// Container-mode set-up as the program does it against a fake Docker Engine:
// the image check and pull, the container list, the balancer container's
// create request, the "Forwarding" lines, and what a failed set-up prints
// and leaves behind.
#include "cli/cli.h"
#include "support/container_fixture.h"
#include "support/metrics_line.h"
#include "util/process_identity.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace portlark::testing {
namespace {

namespace json = boost::json;

constexpr const char* kNotFound = "Container with name=web not found.\n";
constexpr const char* kPullLine = "Required docker image not found. Attempting to pull.\n";

// What the update port's host binding and the port number look like in a
// create request; the number is the program's own choice.
struct UpdateBinding {
  std::string hostIp;
  std::string hostPort;
};

UpdateBinding updateBinding(const json::value& create) {
  try {
    const auto& b = create.at("HostConfig").at("PortBindings").at("9923/tcp").at(0);
    return {std::string(b.at("HostIp").as_string()), std::string(b.at("HostPort").as_string())};
  } catch (...) {
    return {};
  }
}

TEST(ContainerSetupTest, PullsTheBalancerImageOnlyWhenItsExactTagIsMissing) {
  const std::string progressBar =
      R"({"status":"Downloading","progressDetail":{"current":512,"total":2048},"progress":"[=====>   ]  512B/2.048kB","id":"a1b2"})";
  // Newer engines send the counts without the preformatted bar.
  const std::string countsOnly = R"({"status":"Extracting","progressDetail":{"current":1,"total":9},"id":"a1b2"})";
  const std::string finished =
      "Required docker image not found. Attempting to pull.\n"
      "Pulling from zerevant/portlark latest\n"
      "Digest: sha256:0f0f \n"
      "\n" +
      std::string(kNotFound);
  const std::vector<std::string> threeValues = {
      R"({"status":"Pulling from zerevant/portlark","id":"latest"})" "\n", progressBar + "\n",
      R"({"Status":"Digest: sha256:0f0f","progressDetail":{}})" "\n", countsOnly + "\n"};

  struct Case {
    const char* name;
    Reply images;
    bool pulls;
    std::string out;
    std::optional<Reply> lookUp{};  // GET /images/zerevant/portlark:latest/json; none: 404
  };
  const Case cases[] = {
      {"tag on a later image", Reply::Json(200, R"([{"RepoTags":["busybox:1"]},{"RepoTags":["x:y","zerevant/portlark:latest"]}])"),
       false, kNotFound},
      {"tag that only starts with the name",
       Reply::Json(200, R"([{"RepoTags":["zerevant/portlark:latest2","zerevant/portlark:old"]},{"RepoTags":null}])"), true,
       finished},
      {"no images", Reply::Json(200, "[]"), true, finished},
      // Podman lists what it built under localhost/; the daemon resolves the
      // reference to it.
      {"listed under another name, found by its reference",
       Reply::Json(200, R"([{"RepoTags":["localhost/zerevant/portlark:latest"]}])"), false, kNotFound,
       Reply::Json(200, R"({"Id":"sha256:1"})")},
      {"not found by its reference either", Reply::Json(200, R"([{"RepoTags":["localhost/zerevant/portlark:old"]}])"),
       true, finished, Reply::Json(404, R"({"message":"No such image: zerevant/portlark:latest"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerModeEngine e;
    e.Engine().On("GET", "/images/json", c.images);
    if (c.lookUp) e.Engine().On("GET", "/images/zerevant%2Fportlark%3Alatest/json", *c.lookUp);
    e.Engine().On("POST", "/images/create", Reply::Stream(threeValues));

    auto r = e.Run({"8080", "80", "name=web"})->Wait();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
    auto pulls = e.Engine().Requests("POST", "/images/create");
    ASSERT_EQ(pulls.size(), c.pulls ? 1u : 0u);
    if (c.pulls) {
      // All tags of the repository on the default registry: no tag named.
      EXPECT_EQ(pulls[0].query, (std::map<std::string, std::string>{{"fromImage", "docker.io/zerevant/portlark"}}));
    }
    // Set-up went on to the network either way.
    EXPECT_EQ(e.Count("POST", "/networks/create"), 1u);
  }
}

// A look-up by reference that fails (but for its 404) says nothing about
// the image either.
TEST(ContainerSetupTest, FailedImageLookUpIsReportedAndNothingIsPulled) {
  ContainerModeEngine e;
  e.Engine().On("GET", "/images/json", Reply::Json(200, "[]"));
  e.Engine().On("GET", "/images/zerevant%2Fportlark%3Alatest/json", Reply::Json(500, R"({"message":"store broke"})"));
  auto r = e.Run({"8080", "80", "name=web"})->Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error response from daemon: store broke\n");
  EXPECT_EQ(e.Count("POST", "/images/create"), 0u);
  EXPECT_EQ(e.Count("POST", "/networks/create"), 0u);
}

// A listing that failed says nothing about the image: its error is the
// run's, and nothing is pulled or made.
TEST(ContainerSetupTest, FailedImageListingIsReportedAndNothingIsPulled) {
  struct Case {
    const char* name;
    Reply images;
    std::string out;
  };
  const Case cases[] = {
      {"daemon refuses", Reply::Json(500, R"({"message":"disk on fire"})"), "Error response from daemon: disk on fire\n"},
      {"API version too new", Reply::Json(400, R"({"message":"client version 1.41 is too new. Maximum supported API version is 1.40"})"),
       "Error response from daemon: client version 1.41 is too new. Maximum supported API version is 1.40\n"},
      {"cut", Reply::CloseSilently(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerModeEngine e;
    e.Engine().On("GET", "/images/json", c.images);
    auto r = e.Run({"8080", "80", "name=web"})->Wait();
    EXPECT_EQ(r.status, 1);
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_EQ(r.out.rfind("An error occurred trying to connect: ", 0), 0u) << r.out;
    }
    EXPECT_EQ(r.out.find("Attempting to pull"), std::string::npos);
    EXPECT_EQ(e.Count("POST", "/images/create"), 0u);
    EXPECT_EQ(e.Count("POST", "/networks/create"), 0u);
  }
}

// Checked before any request, so the daemon's "page not found", or an
// older version's answers that lack the networks, never show.
TEST(ContainerSetupTest, ApiVersionThatIsNotAVersionEndsTheRunAtOnce) {
  struct Case {
    const char* version;
    std::string out;
  };
  const Case cases[] = {
      {"garbage", "DOCKER_API_VERSION `garbage` is not an API version such as 1.23\n"},
      {"v1.41", "DOCKER_API_VERSION `v1.41` is not an API version such as 1.23\n"},
      {"1.12", "DOCKER_API_VERSION 1.12 is older than this program supports: it needs API version 1.21 or later\n"},
      {"1.20", "DOCKER_API_VERSION 1.20 is older than this program supports: it needs API version 1.21 or later\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    FakeEngine engine;
    auto r = RunProgram({"8080", "name=web"}, std::chrono::seconds(20),
                        {"DOCKER_HOST=" + engine.DockerHost(), std::string("DOCKER_API_VERSION=") + c.version,
                         "DOCKER_CERT_PATH="});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(engine.Requests().empty());
  }
}

TEST(ContainerSetupTest, PullStreamFailureEndsSetUpWithItsText) {
  struct Case {
    const char* name;
    Reply pull;
    std::string out;  // after the pull line
  };
  const Case cases[] = {
      {"error value, later values unread",
       Reply::Stream({R"({"status":"Pulling fs layer","id":"a1"})" "\n",
                      R"({"errorDetail":{"message":"manifest unknown"},"error":"manifest unknown"})" "\n",
                      R"({"status":"never printed"})" "\n"}),
       "Pulling fs layer a1\nmanifest unknown\n"},
      {"error key in other case", Reply::Stream({R"({"ERROR":"denied: requested access"})"}),
       "denied: requested access\n"},
      {"pull refused", Reply::Json(500, R"({"message":"pull access denied"})"),
       "Error response from daemon: pull access denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerModeEngine e;
    e.Engine().On("GET", "/images/json", Reply::Json(200, "[]"));
    e.Engine().On("POST", "/images/create", c.pull);

    auto r = e.Run({"8080", "name=web"})->Wait();
    EXPECT_EQ(r.out, kPullLine + c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(e.Count("POST", "/networks/create"), 0u);
  }
}

TEST(ContainerSetupTest, UndecodablePullValueEndsSetUp) {
  ContainerModeEngine e;
  e.Engine().On("GET", "/images/json", Reply::Json(200, "[]"));
  e.Engine().On("POST", "/images/create", Reply::Stream({R"({"status":"ok","id":"a"})", R"({"status":7})"}));

  auto r = e.Run({"8080", "name=web"})->Wait();
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.out.rfind(std::string(kPullLine) + "ok a\n", 0), 0u) << r.out;
  std::string reason = r.out.substr(std::string(kPullLine).size() + 5);
  EXPECT_NE(reason.find("status"), std::string::npos) << reason;
  EXPECT_EQ(e.Count("POST", "/networks/create"), 0u);
}

// The labels that name the run `p` (this host, its process ID and start time).
json::value runLabels(const ChildProcess& p) {
  json::object labels{{"portlark.run.host", util::HostName()}, {"portlark.run.pid", std::to_string(p.Pid())}};
  auto started = util::ProcessStartTime(p.Pid());
  labels["portlark.run.started"] = started && *started ? **started : "?";
  if (!util::BootId().empty()) labels["portlark.run.boot"] = util::BootId();
  return labels;
}

// The filter as given, but for a name, which is asked for exactly.
TEST(ContainerSetupTest, ListsRunningContainersWithTheFilter) {
  struct Case {
    std::string filter;
    std::string key;
    std::string value;
  };
  const Case cases[] = {
      {"id=3f2a", "id", "3f2a"},
      {"name=web", "name", "^/?web$"},
      {"label=tier=web", "label", "tier=web"},
      {"label=tier", "label", "tier"},
      {"name=web.1", "name", "^/?web\\.1$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    ContainerModeEngine e;
    auto p = e.Run({"8080", c.filter});
    ASSERT_TRUE(e.WaitFor("GET", "/containers/json", 2));
    // The first one looks for what earlier runs left (leftovers_test).
    auto list = e.Engine().Requests("GET", "/containers/json").at(1);
    EXPECT_EQ(list.query.size(), 3u) << list.rawQuery;
    EXPECT_EQ(list.query["limit"], "0");
    EXPECT_EQ(list.query["all"], "1");
    EXPECT_EQ(json::parse(list.query["filters"]), (json::object{{c.key, json::object{{c.value, true}}}}));
  }
}

TEST(ContainerSetupTest, CreatesTheBalancerContainerWithOnlyItsCommandAndPorts) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string updateHostIp;
    std::string postsTo;  // where the fake serves the update port
  };
  const Case cases[] = {
      // The monitor posts to 127.0.0.1, so the update port stays on this host.
      {"monitor on this host", {}, "127.0.0.1", "127.0.0.1"},
      // Every address, IPv4 and IPv6, on Docker and Podman alike. (An
      // address of this machine stands for the other host.)
      {"monitor on another host", {"--docker-host=127.0.0.2"}, "", "127.0.0.2"},
  };
  std::vector<std::string> tokens;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerModeEngine e;
    e.ServeUpdatePorts(true, c.postsTo);
    e.Add({"c1", "10.0.0.1", {{"tier", "web"}}});
    e.Add({"c2", "10.0.0.2", {{"tier", "web"}}});
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--policy", "round_robin", "8080", "80", "label=tier=web"});
    auto p = e.Run(args);
    ASSERT_TRUE(p->WaitForStdout("\n")) << p->Stderr();
    ASSERT_TRUE(e.WaitFor("GET", "/events"));

    json::value create = e.CreateRequest();
    UpdateBinding update = updateBinding(create);
    EXPECT_EQ(update.hostIp, c.updateHostIp);
    int port = std::atoi(update.hostPort.c_str());
    EXPECT_TRUE(port > 0 && port < 65536 && std::to_string(port) == update.hostPort) << update.hostPort;
    // The update token: letters and digits enough that nobody guesses them.
    const std::string token = e.UpdateToken();
    EXPECT_EQ(token.size(), 40u) << create;
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos)
        << token;
    for (const auto& earlier : tokens) EXPECT_NE(token, earlier);
    // The metrics page as a command to run, with the token and where the
    // update port is published.
    EXPECT_EQ(p->Stdout(), "Forwarding 8080 to 80 in containers with label=tier=web\n"
                           "Metrics: curl -H 'Authorization: Bearer " + token + "' http://" + c.postsTo + ":" +
                               update.hostPort + "/metrics\n");
    tokens.push_back(token);
    json::value want = {
        {"Image", "zerevant/portlark:latest"},
        {"Cmd", {"--host", "--policy", "round_robin", "--remote-client", "8080", "10.0.0.1:80:c1", "10.0.0.2:80:c2"}},
        {"ExposedPorts", {{"8080/tcp", json::object()}, {"9923/tcp", json::object()}}},
        {"HostConfig",
         {{"PortBindings",
           {{"8080/tcp", json::array{json::object{{"HostIp", ""}, {"HostPort", "8080"}}}},
            {"9923/tcp", json::array{json::object{{"HostIp", c.updateHostIp}, {"HostPort", update.hostPort}}}}}}}},
        {"Labels", runLabels(*p)},
        {"Env", {"PORTLARK_UPDATE_TOKEN=" + token}}};
    EXPECT_EQ(create, want) << create;

    // Set-up's requests, in order: the events are subscribed before the
    // list, so that nothing that starts in between is missed.
    std::vector<std::string> routes = e.Routes();
    const std::vector<std::string> wantRoutes = {
        "GET /images/json",           "GET /containers/json",           "GET /networks",
        "POST /networks/create",      "GET /events",
        "GET /containers/json",       "GET /containers/c1/json",        "POST /networks/net-1/connect",
        "GET /containers/c1/json",    "GET /containers/c2/json",        "POST /networks/net-1/connect",
        "GET /containers/c2/json",    "POST /containers/create",        "POST /networks/net-1/connect",
        "POST /containers/balancer-1/start"};
    EXPECT_EQ(routes, wantRoutes);
    std::vector<std::string> connected;
    for (const auto& r : e.Engine().Requests("POST", "/networks/net-1/connect")) {
      connected.push_back(std::string(r.Json().at("Container").as_string()));
    }
    EXPECT_EQ(connected, (std::vector<std::string>{"c1", "c2", "balancer-1"}));
  }
}

TEST(ContainerSetupTest, NetworkIsInternalAndNamedForTheRun) {
  ContainerModeEngine e;
  auto p = e.Run({"8080", "label=tier=web"});
  ASSERT_TRUE(e.WaitFor("POST", "/networks/create"));
  auto body = e.Engine().Requests("POST", "/networks/create").front().Json();
  EXPECT_EQ(body.at("Internal"), json::value(true));
  EXPECT_TRUE(std::regex_match(std::string(body.at("Name").as_string()), std::regex("portlark_[a-z0-8]{10}"))) << body;
  // So that a later run finds it when this one cannot take it down.
  EXPECT_EQ(body.at("Labels"), runLabels(*p)) << body;
}

TEST(ContainerSetupTest, ForwardsToTheFilteredContainers) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> cmd;
    std::string out;
  };
  const Case cases[] = {
      {{"8080", "80", "name=web"},
       {"--host", "--policy", "random", "--remote-client", "8080", "10.0.0.1:80:c1"},
       "Forwarding 8080 to 80 in container web\n"},
      {{"9000", "id=c1"},
       {"--host", "--policy", "random", "--remote-client", "9000", "10.0.0.1:9000:c1"},
       "Forwarding 9000 to 9000 in container c1\n"},
      // A label that matches nothing still launches the balancer, with no destinations.
      {{"--policy", "Round_Robin", "8080", "label=none=here"},
       {"--host", "--policy", "Round_Robin", "--remote-client", "8080"},
       "Forwarding 8080 to 8080 in containers with label=none=here\n"},
      // The balancer container sends the header the user asked for.
      {{"--proxy-protocol=v2", "8080", "80", "name=web"},
       {"--host", "--policy", "random", "--proxy-protocol", "v2", "--remote-client", "8080", "10.0.0.1:80:c1"},
       "Forwarding 8080 to 80 in container web\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + c.args.front());
    ContainerModeEngine e;
    e.Add({"c1", "10.0.0.1", {{"tier", "web"}}});
    if (c.args.back() == "label=none=here") {
      e.Engine().On("GET", "/containers/json", Reply::Json(200, "[]"));
    }
    auto p = e.Run(c.args);
    ASSERT_TRUE(p->WaitForStdout("\n"));
    EXPECT_EQ(testing::WithoutMetricsLine(p->Stdout()), c.out);
    json::value want(json::value_from(c.cmd));
    EXPECT_EQ(e.CreateRequest().at("Cmd"), want);
    // The balancer container runs this program on that command line, which
    // must read as host mode with every endpoint accepted.
    const json::value create = e.CreateRequest();
    std::vector<std::string> cmd;
    for (const auto& arg : create.at("Cmd").as_array()) cmd.emplace_back(arg.as_string());
    cli::ParseOutcome read = cli::parseCliArgs(cmd);
    ASSERT_TRUE(read.conf.has_value()) << read.exit.out;
    EXPECT_TRUE(read.conf->Host);
    auto endpoints = std::find(c.cmd.begin(), c.cmd.end(), "--remote-client") + 2;
    EXPECT_EQ(read.conf->Endpoints, std::vector<std::string>(endpoints, c.cmd.end()));
    EXPECT_EQ(read.conf->ProxyProtocol, c.args.front() == "--proxy-protocol=v2" ? balancer::ProxyProtocol::kV2
                                                                                : balancer::ProxyProtocol::kOff);
  }
}

// A container that cannot join the private network (one on network "none"
// or "host", which the daemon refuses to attach) is skipped with a line that
// names it and why; the others go on. The daemon's refusal is what tells:
// a connect that got no answer at all still ends the run.
TEST(ContainerSetupTest, ContainerThatCannotJoinIsSkippedAndTheOthersGoOn) {
  const std::string refusal = "container cannot be disconnected from host network or connected to host network";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Reply c1Connect;
    int status;
    std::string out;
    std::vector<std::string> cmd;  // the balancer's, when it was made
    bool skipLine;
  };
  const Case cases[] = {
      {"a label run", {"8080", "80", "label=tier=web"}, Reply::Json(500, R"({"message":")" + refusal + R"("})"), 0,
       "Forwarding 8080 to 80 in containers with label=tier=web\n",
       {"--host", "--policy", "random", "--remote-client", "8080", "10.0.0.2:80:c2"}, true},
      {"an id run whose only container cannot join", {"8080", "80", "id=c1"},
       Reply::Json(500, R"({"message":")" + refusal + R"("})"), 1, "No container with id=c1 can join the pool.\n", {},
       true},
      {"a connect without an answer", {"8080", "80", "label=tier=web"}, Reply::CloseSilently(), 1, "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerModeEngine e;
    e.Add({"c1", "10.0.0.1", {{"tier", "web"}}});
    if (c.args.back() != "id=c1") e.Add({"c2", "10.0.0.2", {{"tier", "web"}}});
    e.RefuseConnect("c1", c.c1Connect);
    auto p = e.Run(c.args);
    if (c.status == 0) {
      ASSERT_TRUE(p->WaitForStdout("\n")) << p->Stderr();
      EXPECT_EQ(testing::WithoutMetricsLine(p->Stdout()), c.out);
      ASSERT_TRUE(WaitUntilTrapped(*p, e));
      p->Signal(SIGINT);
    }
    auto r = p->Wait();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status != 0 && !c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    const std::string skip = "Skipping container c1: it cannot join network " + e.NetworkName() +
                             ": Error response from daemon: " + refusal;
    auto lines = LogLines(r.err);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), skip), c.skipLine ? 1 : 0) << r.err;
    if (!c.cmd.empty()) {
      EXPECT_EQ(e.CreateRequest().at("Cmd"), json::value(json::value_from(c.cmd)));
    } else {
      EXPECT_EQ(e.Count("POST", "/containers/create"), 0u);
    }
    // The network went all the same.
    EXPECT_EQ(e.Count("DELETE", "/networks/net-1"), 1u);
  }
}

// The same for one that starts later: said once, however many of its
// events come, and the pool goes on without it.
TEST(ContainerSetupTest, ContainerThatCannotJoinLaterIsSkippedOnce) {
  ContainerModeEngine e;
  e.Add({"c1", "10.0.0.1", {{"tier", "web"}}});
  e.Add({"c3", "10.0.0.3", {{"tier", "web"}}, false});
  e.RefuseConnect("c3", Reply::Json(500, R"({"message":"conflicting options: host type networking"})"));
  auto p = e.Run({"8080", "80", "label=tier=web"});
  ASSERT_TRUE(p->WaitForStdout("\n")) << p->Stderr();
  ASSERT_TRUE(e.WaitFor("GET", "/events"));
  e.Change("c3", [](FakeContainer& c3) { c3.running = true; });
  for (const char* action : {"start", "unpause", "start"}) e.Events().Push(ContainerEvent(action, "c3"));
  ASSERT_TRUE(e.WaitFor("POST", "/networks/net-1/connect", 5)) << p->Stderr();
  ASSERT_TRUE(WaitUntilTrapped(*p, e));
  p->Signal(SIGINT);
  auto r = p->Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LogLines(r.err), (std::vector<std::string>{"Skipping container c3: it cannot join network " +
                                                       e.NetworkName() +
                                                       ": Error response from daemon: conflicting options: host type "
                                                       "networking"}));
}

// Its members' state is followed (monitor_test), so it subscribes too.
TEST(ContainerSetupTest, NameOrIdFilterFollowsEvents) {
  ContainerModeEngine e;
  e.Add({"c1", "10.0.0.1"});
  auto p = e.Run({"8080", "name=web"});
  ASSERT_TRUE(p->WaitForStdout("\n"));
  ASSERT_TRUE(WaitUntilTrapped(*p, e));
  p->Signal(SIGINT);
  auto r = p->Wait();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(e.Count("GET", "/events"), 1u);
}

// A failed set-up runs the clean-up registered so far, then prints the error
// and ends with status 1, so a mistyped filter leaks no network.
TEST(ContainerSetupTest, FailedSetUpRemovesWhatItMadeAndPrintsTheError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(ContainerModeEngine&)> script;
    std::string out;
    bool networkMade;
    bool balancerMade;  // and so removed, never left behind
  };
  const Case cases[] = {
      {"name filter matching nothing", {"8080", "name=web"}, nullptr, kNotFound, true, false},
      {"id filter matching nothing", {"8080", "80", "id=3f2a"}, nullptr, "Container with id=3f2a not found.\n", true,
       false},
      {"container not on the private network", {"8080", "name=web"},
       [](ContainerModeEngine& e) { e.Add({"c1", "10.0.0.1", {}, true, false}); },
       "Error: Network not found. Consider restarting portlark.\n", true, false},
      {"container gone before its address is read", {"8080", "name=web"},
       [](ContainerModeEngine& e) {
         e.Engine().On("GET", "/containers/json", Reply::Json(200, R"([{"Id":"gone"}])"));
       },
       "Error: No such container: gone\n", true, false},
      {"container list fails", {"8080", "label=a=b"},
       [](ContainerModeEngine& e) {
         e.Engine().On("GET", "/containers/json", [](const EngineRequest& r) {
           // Only the run's own list, not the look for what earlier runs left.
           return !r.query.count("limit") ? Reply::Json(200, "[]") : Reply::Json(500, R"({"message":"list broke"})");
         });
       },
       "Error response from daemon: list broke\n", true, false},
      {"balancer container does not start", {"8080", "label=a=b"},
       [](ContainerModeEngine& e) {
         e.Engine().On("POST", "/containers/balancer-1/start",
                       Reply::Json(500, R"({"message":"Bind for 0.0.0.0:8080 failed: port is already allocated"})"));
       },
       "Error response from daemon: Bind for 0.0.0.0:8080 failed: port is already allocated\n", true, true},
      {"network cannot be created", {"8080", "name=web"},
       [](ContainerModeEngine& e) {
         e.Engine().On("POST", "/networks/create", Reply::Json(500, R"({"message":"no address pools left"})"));
       },
       "Error response from daemon: no address pools left\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerModeEngine e;
    if (c.script) c.script(e);
    auto r = e.Run(c.args)->Wait();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(e.Count("GET", "/networks/net-1"), c.networkMade ? 1u : 0u);
    EXPECT_EQ(e.Count("DELETE", "/networks/net-1"), c.networkMade ? 1u : 0u);
    EXPECT_EQ(e.Count("POST", "/containers/balancer-1/kill"), 0u);
    auto removed = e.Engine().Requests("DELETE", "/containers/balancer-1");
    ASSERT_EQ(removed.size(), c.balancerMade ? 1u : 0u);
    if (c.balancerMade) {
      EXPECT_EQ(removed[0].query.at("force"), "1");
    }
  }
}

TEST(ContainerSetupTest, EventStreamThatCannotBeOpenedEndsTheRunAfterCleanUp) {
  ContainerModeEngine e;
  e.Engine().On("GET", "/events", Reply::Json(500, R"({"message":"events unavailable"})"));
  auto r = e.Run({"8080", "label=a=b"})->Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error response from daemon: events unavailable\n");
  EXPECT_EQ(e.Count("DELETE", "/networks/net-1"), 1u);
  EXPECT_EQ(e.Count("POST", "/containers/create"), 0u);
}

TEST(ContainerSetupTest, UnreachableEngineIsReportedWithNothingMade) {
  // The system's own transport, with nothing at its end.
#if defined(_WIN32)
  const std::string host = "npipe:////./pipe/portlark-nonexistent";
#else
  const std::string host = "unix:///nonexistent/docker.sock";
#endif
  auto r = RunProgram({"8080", "name=web"}, std::chrono::seconds(20),
                      {"DOCKER_HOST=" + host, "DOCKER_API_VERSION=1.41", "DOCKER_CERT_PATH="});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?\n");
}

}  // namespace
}  // namespace portlark::testing
