// DOCKER_HOST and the other settings read from the environment.
#include "docker/client.h"
#include "docker/host.h"
#include "support/fake_engine.h"
#include "support/portable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace portlark::docker {
namespace {

using Kind = DaemonAddress::Kind;

// Each row goes through ParseHost with its own TLS flag and must either fail with the exact error
// text or match in every field of the parsed address.
TEST(ParseHostTest, Forms) {
  // Rows are filled by position. A failing row can stop after its error, because the later fields
  // have defaults. A succeeding row passes {} for the error, and a TCP row also passes "" for the
  // path to reach host and port.
  struct Case {
    std::string value;
    bool tls;
    std::optional<std::string> error;  // set: parsing fails with this text
    Kind kind = Kind::kUnix;
    std::string path = {}, host = {}, port = {}, basePath = {};
  };
  // Some parts are normalized: [::1] loses its brackets, /base/ loses its trailing slash, and on
  // Windows the pipe's forward slashes become backslashes. Port 70000 is refused because it
  // exceeds 65535.
  const std::vector<Case> cases = {
#if defined(_WIN32)
      {"unix:///var/run/docker.sock", false,
       "unix sockets are not supported on Windows: unix:///var/run/docker.sock"},
      {"unix://", false, "unix sockets are not supported on Windows: unix://"},
#else
      {"unix:///var/run/docker.sock", false, {}, Kind::kUnix, "/var/run/docker.sock"},
      {"unix://relative.sock", false, {}, Kind::kUnix, "relative.sock"},
      {"unix://", false, "unable to parse docker host `unix://`"},
#endif
      {"tcp://127.0.0.1:2375", false, {}, Kind::kTcp, "", "127.0.0.1", "2375"},
      {"tcp://docker.example:12345", true, {}, Kind::kTcp, "", "docker.example", "12345"},
      {"tcp://docker.example", false, {}, Kind::kTcp, "", "docker.example", "2375"},
      {"tcp://docker.example", true, {}, Kind::kTcp, "", "docker.example", "2376"},
      {"tcp://[::1]:2376", false, {}, Kind::kTcp, "", "::1", "2376"},
      {"tcp://[::1]", false, {}, Kind::kTcp, "", "::1", "2375"},
      {"tcp://h:1/base/", false, {}, Kind::kTcp, "", "h", "1", "/base"},
#if defined(_WIN32)
      {"npipe:////./pipe/docker_engine", false, {}, Kind::kNamedPipe, "\\\\.\\pipe\\docker_engine"},
#else
      {"npipe:////./pipe/docker_engine", false,
       "npipe hosts are supported only on Windows: npipe:////./pipe/docker_engine"},
#endif
      {"localhost:2375", false, "unable to parse docker host `localhost:2375`"},
      {"/var/run/docker.sock", false, "unable to parse docker host `/var/run/docker.sock`"},
      {"", false, "unable to parse docker host ``"},
      {"tcp://h:port", false, "invalid port in docker host `tcp://h:port`"},
      {"tcp://h:70000", false, "invalid port in docker host `tcp://h:70000`"},
      {"ssh://user@h", false, "unsupported protocol `ssh` in docker host `ssh://user@h`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + (c.tls ? " with TLS" : ""));
    auto parsed = ParseHost(c.value, c.tls);
    if (c.error) {
      // A failed ASSERT leaves the whole test, so error() is never read from a successful parse,
      // but the remaining rows are then not run.
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().Message(), *c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->given, c.value);
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->basePath, c.basePath);
  }
}

// Sets the variables for one test and restores them afterwards.
class EnvironmentTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"DOCKER_HOST", "DOCKER_API_VERSION", "DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY"};

  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // The value is copied before the variable is changed, since the pointer from getenv may not
      // survive that. An unset variable is saved as nullopt, which keeps it distinct from one set
      // to an empty string.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      testing::SetEnv(name, std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      testing::SetEnv(name, value);
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EnvironmentTest, DefaultHost) {
  testing::SetEnv("DOCKER_API_VERSION", "1.41");  // asks nothing of whatever daemon listens there
  auto client = Client::FromEnvironment();
  ASSERT_TRUE(client.ok()) << client.error().Message();
#if defined(_WIN32)
  EXPECT_EQ((*client)->Host(), "npipe:////./pipe/docker_engine");
#else
  EXPECT_EQ((*client)->Host(), "unix:///var/run/docker.sock");
#endif
  EXPECT_EQ((*client)->ApiVersion(), "1.41");

  testing::SetEnv("DOCKER_HOST", "");  // empty counts as unset
  // DOCKER_API_VERSION is still 1.41 here, so this second creation needs no daemon either.
  client = Client::FromEnvironment();
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ((*client)->Host(), kDefaultHost);
}

TEST_F(EnvironmentTest, HostAndVersionFromTheEnvironment) {
  testing::FakeEngine engine;
  engine.On("GET", "/images/json", testing::Reply::Json(200, "[]"));
  testing::SetEnv("DOCKER_HOST", engine.DockerHost());
  testing::SetEnv("DOCKER_API_VERSION", "1.40");
  auto client = Client::FromEnvironment();
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ((*client)->Host(), engine.DockerHost());
  EXPECT_TRUE((*client)->ImageList().ok());
  auto requests = engine.Requests();
  ASSERT_EQ(requests.size(), 1u);  // no version question
  EXPECT_EQ(requests[0].target, "/v1.40/images/json");
}

// Checked before any request: the daemon's "page not found" for a path with
// a bad version says nothing useful.
TEST_F(EnvironmentTest, ApiVersionThatIsNotAVersionFailsTheCreation) {
  testing::FakeEngine engine;
  testing::SetEnv("DOCKER_HOST", engine.DockerHost());
  struct Case {
    const char* value;
    bool valid;
  };
  const Case cases[] = {
      {"garbage", false}, {"v1.41", false}, {"1.41 ", false}, {"1..41", false}, {"1.", false},
      {".41", false},     {"1.41a", false}, {"1.41", true},   {"1.100", true},  {"2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testing::SetEnv("DOCKER_API_VERSION", c.value);
    auto client = Client::FromEnvironment();
    ASSERT_EQ(client.ok(), c.valid);
    if (c.valid) {
      EXPECT_EQ((*client)->ApiVersion(), c.value);
    } else {
      EXPECT_EQ(client.error().Message(),
                std::string("DOCKER_API_VERSION `") + c.value + "` is not an API version such as 1.23");
    }
  }
  EXPECT_TRUE(engine.Requests().empty());
}

// Before 1.21 a container's inspect has no networks, and the run would fail
// later saying the network was not found.
TEST_F(EnvironmentTest, ApiVersionOlderThanTheProgramNeedsFailsTheCreation) {
  testing::FakeEngine engine;
  testing::SetEnv("DOCKER_HOST", engine.DockerHost());
  struct Case {
    const char* value;
    bool supported;
  };
  const Case cases[] = {{"1.12", false}, {"1.9", false}, {"1.20", false}, {"1", false}, {"1.21", true},
                        {"1.23", true},  {"1.100", true}, {"2.0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testing::SetEnv("DOCKER_API_VERSION", c.value);
    auto client = Client::FromEnvironment();
    ASSERT_EQ(client.ok(), c.supported);
    if (!c.supported) {
      EXPECT_EQ(client.error().Message(), std::string("DOCKER_API_VERSION ") + c.value +
                                              " is older than this program supports: it needs API version 1.21 or "
                                              "later");
    }
  }
  EXPECT_TRUE(engine.Requests().empty());
}

TEST_F(EnvironmentTest, BadSettingsFailTheCreation) {
  testing::SetEnv("DOCKER_HOST", "tcp//127.0.0.1:2375");
  auto client = Client::FromEnvironment();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Message(), "unable to parse docker host `tcp//127.0.0.1:2375`");

  std::string empty = ::testing::TempDir() + "/portlark-empty-certs";
  // Succeeds when the directory is left over from an earlier run. It holds no ca.pem, which is
  // what makes the creation below fail.
  std::filesystem::create_directories(empty);
  // The address has to parse now, otherwise the host error would hide the certificate error.
  testing::SetEnv("DOCKER_HOST", "tcp://127.0.0.1:2376");
  testing::SetEnv("DOCKER_CERT_PATH", empty);
  client = Client::FromEnvironment();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Message(),
            "Could not read TLS file " + (std::filesystem::path(empty) / "ca.pem").string() +
                ": No such file or directory");
}

TEST(TlsFolderTest, FromTheThreeSettings) {
  const std::string dotDocker = (std::filesystem::path("home") / ".docker").string();
  struct Case {
    const char* name;
    const char* certPath;
    const char* tlsVerify;
    const char* home;
    std::string folder;  // empty: no TLS
    bool fails;
  };
  const Case cases[] = {
      {"neither", "", "", "home", "", false},
      {"cert path alone", "certs", "", "home", "certs", false},
      {"cert path and verify", "certs", "1", "home", "certs", false},
      {"verify alone: the client's default folder", "", "1", "home", dotDocker, false},
      {"any value asks for it, as the Docker client reads it", "", "0", "home", dotDocker, false},
      {"verify with no home folder", "", "1", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = TlsFolder(c.certPath, c.tlsVerify, c.home);
    if (c.fails) {
      ASSERT_FALSE(folder.ok());
      EXPECT_EQ(folder.error().Message(), std::string("DOCKER_TLS_VERIFY is set, but neither DOCKER_CERT_PATH nor ") +
                                              kHomeVariable + " names the folder of the TLS files");
      continue;
    }
    ASSERT_TRUE(folder.ok()) << folder.error().Message();
    EXPECT_EQ(*folder, c.folder);
  }
}

TEST(BasePathTest, PrefixComesBeforeTheVersion) {
  testing::FakeEngine engine(testing::FakeEngine::Listen::kTcp);
  engine.On("GET", "/base/version", testing::Reply::Json(200, R"({"MinAPIVersion":"1.24"})"));
  // With an empty version the client asks the daemon, and it takes 1.24 from the MinAPIVersion in
  // the reply.
  auto client = Client::New(Config{engine.DockerHost() + "/base/", "", ""});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ((*client)->ApiVersion(), "1.24");
  (void)(*client)->ContainerStart("c1");  // unmatched: 404, only the path matters here
  auto requests = engine.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The version question itself carries the base path but no version prefix.
  EXPECT_EQ(requests[0].target, "/base/version");
  EXPECT_EQ(requests[1].target, "/base/v1.24/containers/c1/start");
  std::string port = engine.DockerHost().substr(engine.DockerHost().rfind(':') + 1);
  EXPECT_EQ(requests[1].Header("Host"), "127.0.0.1:" + port);
}

}  // namespace
}  // namespace portlark::docker
