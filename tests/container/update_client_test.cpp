// The update client alone, against a fake update service: what each outcome
// logs and returns, the time limit of an exchange that gets no answer, and
// Stop() cutting an exchange in flight.
#include "container/update_client.h"

#include "support/captured_log.h"
#include "support/container_fixture.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace portlark::container {
namespace {

using testing::CapturedLog;
using testing::FakeUpdatePort;
using testing::Gate;

balancer::Message addition() {
  balancer::Message m;
  m.Endpoint = {"c1", "10.0.0.1", 80};
  return m;
}

std::string message(boost::asio::error::basic_errors e) { return boost::system::error_code(e).message(); }

TEST(UpdateClientTest, EachOutcomeIsLoggedAndReturned) {
  struct Case {
    const char* name;
    bool listening;
    unsigned status;
    bool ok;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"answered 200", true, 200, true, {"Added c1 10.0.0.1:80"}},
      {"answered 500", true, 500, false, {"Failed: 500 Internal Server Error"}},
      {"refused", false, 0, false,
       {message(boost::asio::error::connection_refused), "Set --docker-host flag to fix this."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = util::RandomPort();
    ASSERT_TRUE(port) << port.error().Message();
    std::unique_ptr<FakeUpdatePort> service;
    if (c.listening) {
      service = std::make_unique<FakeUpdatePort>("127.0.0.1", static_cast<int>(*port),
                                                 [status = c.status](const FakeUpdatePort::Post&) { return status; });
      ASSERT_EQ(service->Error(), "");
    }
    CapturedLog log;
    UpdateClient client("", *port, "t0ken");
    EXPECT_EQ(client.Send(addition()), c.ok);
    EXPECT_EQ(log.Lines(), c.lines);
    if (service) {
      auto posts = service->Posts();
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].authorization, "Bearer t0ken");
      EXPECT_EQ(posts[0].body, R"({"Endpoint":{"Id":"c1","Ip":"10.0.0.1","Port":80},"Remove":false})" "\n");
    }
  }
}

// A service that takes the request and never answers: the exchange ends at
// its time limit with the system's own time-out text, and Stop() ends one
// at once, logging nothing.
TEST(UpdateClientTest, AnExchangeWithoutAnswerEndsAtItsLimitOrAtStop) {
  Gate hold;
  auto port = util::RandomPort();
  ASSERT_TRUE(port) << port.error().Message();
  FakeUpdatePort service("127.0.0.1", static_cast<int>(*port), [&](const FakeUpdatePort::Post&) {
    hold.Wait(std::chrono::seconds(30));
    return 200u;
  });
  ASSERT_EQ(service.Error(), "");
  {
    CapturedLog log;
    UpdateClient client("", *port, "", std::chrono::milliseconds(300));
    EXPECT_FALSE(client.Send(addition()));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{message(boost::asio::error::timed_out),
                                                     "Set --docker-host flag to fix this."}));
  }
  {
    CapturedLog log;
    UpdateClient client("", *port, "", std::chrono::seconds(30));
    auto sent = std::async(std::launch::async, [&] { return client.Send(addition()); });
    ASSERT_TRUE(service.WaitForPosts(2));
    client.Stop();
    // Well inside the 30 s limit.
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(sent.get());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{});
    EXPECT_FALSE(client.Send(addition()));
  }
  hold.Open();
}

}  // namespace
}  // namespace portlark::container
