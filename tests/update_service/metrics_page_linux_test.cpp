// The live metrics page read by Prometheus' own parser (promtool, from
// Debian's prometheus package; scripts/install-deps.sh puts it in the
// cache), after traffic and a failed dial.
#include "balancer/balancer.h"
#include "update_service/update_service.h"

#include "support/loopback.h"
#include "support/package_files.h"
#include "support/process.h"
#include "update_service_fixture.h"
#include "util/os.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace portlark::balancer::updatetest {
namespace {

using testing::Conn;
using testing::End;
using testing::GreetingEndpoint;
using testing::LogCapture;

// promtool on the PATH, else where install-deps.sh puts it; empty if none.
std::string findPromtool() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/promtool";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  auto root = testing::PackageFiles("promtool", "usr/bin/promtool");
  return root ? *root + "/usr/bin/promtool" : "";
}

TEST(MetricsPage, PrometheusReadsTheLivePage) {
  const std::string promtool = findPromtool();
  if (promtool.empty()) GTEST_SKIP() << "no promtool: scripts/install-deps.sh fetches it";
  util::IgnoreBrokenPipe();
  LogCapture log;
  GreetingEndpoint healthy("hello");
  auto refusedPort = util::RandomPort();
  ASSERT_TRUE(refusedPort.ok());
  // An id that needs every escape, and one in UTF-8.
  testing::RunningBalancer lb(
      Endpoints({{"re\"fu\\sed\n", "127.0.0.1", *refusedPort}, healthy.Endpoint("h\xC3\xA9llo")}), "round_robin");
  ASSERT_TRUE(lb.Listening());
  for (int i = 0; i < 6; ++i) {
    Conn c = Conn::Dial(lb.Port());
    End how;
    EXPECT_EQ(c.ReadToEnd(&how), "hello");
  }
  Service service(lb->Updates());
  std::jthread server([&](std::stop_token stop) { EXPECT_TRUE(service.Run(0, stop).ok()); });
  ASSERT_TRUE(testing::Eventually([&] { return service.ListeningPort() != 0; }));

  Client client(service.ListeningPort());
  const std::string answer = client.Exchange(requestTo("GET", "/metrics", ""));
  ASSERT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
  const std::string page = bodyOf(answer);
  // Round robin gave the refusing endpoint clients until it was set aside.
  EXPECT_NE(page.find("\nportlark_failed_dials_total{reason=\"refused\"} 3\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nportlark_endpoints_set_aside 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nportlark_endpoint_connections_total{id=\"h\xC3\xA9llo\",address=\"127.0.0.1\",port=\"" +
                      std::to_string(healthy.Port()) + "\"} 6\n"),
            std::string::npos)
      << page;

  const std::string file = std::filesystem::temp_directory_path() / ("portlark-metrics-" + std::to_string(::getpid()));
  {
    std::ofstream out(file, std::ios::binary);
    out << page;
  }
  testing::ChildProcess check({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", promtool, file});
  auto result = check.Wait();
  std::filesystem::remove(file);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // promtool's lint findings come on its output as lines; there are none.
  EXPECT_EQ(result.out + result.err, "");
}

}  // namespace
}  // namespace portlark::balancer::updatetest
