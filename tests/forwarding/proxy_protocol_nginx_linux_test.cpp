// nginx as the endpoint, with listeners that take the PROXY protocol: it
// answers each connection with the addresses the header gave it, which
// must be the client's and the balancer's own, for both versions and both
// address families.
#include "balancer/balancer.h"
#include "forwarding/proxy_protocol.h"

#include "support/loopback.h"
#include "support/package_files.h"
#include "support/process.h"
#include "support/tcp_listeners.h"
#include "util/os.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

namespace portlark::balancer {
namespace {

using testing::ChildProcess;
using testing::Conn;
using testing::End;
using testing::RunningBalancer;

constexpr const char* kStreamModule = "usr/lib/nginx/modules/ngx_stream_module.so";

// nginx on loopback, in the foreground as one process of this test's (so
// it ends with the test, by its process id), from a configuration in a
// temporary folder of its own.
class Nginx {
 public:
  // Listens on 127.0.0.1:port4 and [::1]:port6; the program and its stream
  // module are under `root`.
  Nginx(const std::string& root, uint16_t port4, uint16_t port6) {
    char tmpl[] = "/tmp/portlark-nginx-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::ofstream conf(dir_ + "/nginx.conf");
    conf << "load_module " << root << "/" << kStreamModule << ";\n"
         << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "stream {\n";
    for (const std::string& listen : {"127.0.0.1:" + std::to_string(port4), "[::1]:" + std::to_string(port6)}) {
      conf << "  server {\n"
           << "    listen " << listen << " proxy_protocol;\n"
           << "    return \"$proxy_protocol_addr $proxy_protocol_port $proxy_protocol_server_addr "
              "$proxy_protocol_server_port\\n\";\n"
           << "  }\n";
    }
    conf << "}\n";
    conf.close();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{root + "/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"});
  }
  ~Nginx() {
    process_.reset();  // ends it by its process id
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  bool Started() const { return process_ != nullptr; }
  // What nginx said of itself, for a failure's message.
  std::string Log() const {
    std::ifstream in(dir_ + "/error.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text + (process_ ? process_->Stderr() : "");
  }

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> process_;
};

TEST(ProxyProtocolNginx, NginxLearnsTheClientsAndTheBalancersAddresses) {
  const auto root = testing::PackageFiles("nginx", kStreamModule);
  if (!root) GTEST_SKIP() << "no nginx with its stream module: scripts/install-deps.sh fetches them";
  util::IgnoreBrokenPipe();
  const uint16_t port4 = testing::FreePortOutsideEphemeralRange();
  uint16_t port6 = testing::FreePortOutsideEphemeralRange();
  while (port6 == port4) port6 = testing::FreePortOutsideEphemeralRange();
  Nginx nginx(*root, port4, port6);
  ASSERT_TRUE(nginx.Started());
  ASSERT_TRUE(testing::Eventually([&] { return testing::ListensOn(port4) && testing::ListensOn(port6); }))
      << nginx.Log();

  struct Case {
    const char* name;
    ProxyProtocol version;
    std::string host;  // of the client, the balancer and nginx alike
    uint16_t port;
  };
  const Case cases[] = {
      {"v1, IPv4", ProxyProtocol::kV1, "127.0.0.1", port4},
      {"v1, IPv6", ProxyProtocol::kV1, "::1", port6},
      {"v2, IPv4", ProxyProtocol::kV2, "127.0.0.1", port4},
      {"v2, IPv6", ProxyProtocol::kV2, "::1", port6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningBalancer lb(Endpoints({Endpoint{"nginx", c.host, c.port}}), "random", 0, c.version);
    ASSERT_TRUE(lb.Listening());
    Conn client = Conn::Dial(lb.Port(), c.host);
    ASSERT_TRUE(client.valid());
    auto state = testing::StateOf(client.fd());
    ASSERT_TRUE(state.has_value());
    End how = End::kTimeout;
    EXPECT_EQ(client.ReadToEnd(&how), c.host + " " + std::to_string(state->localPort) + " " + c.host + " " +
                                          std::to_string(lb.Port()) + "\n")
        << nginx.Log();
    EXPECT_EQ(how, End::kEof) << testing::EndName(how);
  }
}

}  // namespace
}  // namespace portlark::balancer
