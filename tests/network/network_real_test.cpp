// The private network against a real Docker Engine: what the daemon ends up
// with after each operation, seen through the docker command line.
#include "docker/client.h"
#include "network/network.h"
#include "support/real_engine.h"

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>

namespace portlark::network {
namespace {

using testing::RealEngine;
using testing::RunDocker;

// The text of a JSON string, or a marker that cannot equal any name.
std::string text(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "<not a string: " + boost::json::serialize(v) + ">";
}

class NetworkRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PORTLARK_NEED_REAL_ENGINE();
    auto client = docker::Client::FromEnvironment();
    ASSERT_TRUE(client.ok()) << client.error().Message();
    client_ = *client;
  }

  std::string addressOn(const Network& net, const std::string& container) {
    auto inspect = client_->ContainerInspectById(container);
    EXPECT_TRUE(inspect.ok()) << inspect.error().Message();
    if (!inspect.ok()) return {};
    auto it = inspect->networkIPs.find(net.Name());
    return it == inspect->networkIPs.end() ? std::string() : it->second;
  }

  std::set<std::string> attached(const Network& net) {
    auto inspect = engine_.Inspect("network", net.ID());
    EXPECT_TRUE(inspect.ok()) << inspect.error().Message();
    std::set<std::string> ids;
    if (!inspect.ok()) return ids;
    if (const auto* containers = inspect->as_object().if_contains("Containers"); containers && containers->is_object()) {
      for (const auto& kv : containers->as_object()) ids.insert(std::string(kv.key()));
    }
    return ids;
  }

  RealEngine engine_;
  std::shared_ptr<docker::Client> client_;
};

TEST_F(NetworkRealTest, LifecycleOfTheNetworkAndItsContainers) {
  auto created = Create(client_);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  engine_.TrackNetwork(created->ID());  // removed whatever happens next
  const Network& net = *created;

  EXPECT_TRUE(std::regex_match(net.Name(), std::regex("portlark_[a-z0-9]{10}"))) << net.Name();
  auto seen = engine_.Inspect("network", net.ID());
  ASSERT_TRUE(seen.ok()) << seen.error().Message();
  EXPECT_EQ(text(seen->at("Id")), net.ID());
  EXPECT_EQ(text(seen->at("Name")), net.Name());
  EXPECT_EQ(seen->at("Internal"), true);
  // Everything else stays at the daemon's defaults.
  EXPECT_EQ(text(seen->at("Driver")), "bridge");
  EXPECT_EQ(seen->at("Attachable"), false);
  EXPECT_EQ(seen->at("EnableIPv6"), false);

  auto first = engine_.RunSleeper();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = engine_.RunSleeper();
  ASSERT_TRUE(second.ok()) << second.error().Message();

  // Connected from two threads at once, as the event monitor and set-up may.
  util::Status firstConnect, secondConnect;
  std::thread a([&] { firstConnect = net.ConnectContainer(*first); });
  std::thread b([&] { secondConnect = net.ConnectContainer(*second); });
  a.join();
  b.join();
  ASSERT_TRUE(firstConnect.ok()) << firstConnect.error().Message();
  ASSERT_TRUE(secondConnect.ok()) << secondConnect.error().Message();
  EXPECT_EQ(attached(net), (std::set<std::string>{*first, *second}));

  std::string firstIp = addressOn(net, *first), secondIp = addressOn(net, *second);
  for (const auto& ip : {firstIp, secondIp}) {
    boost::system::error_code ec;
    auto parsed = boost::asio::ip::make_address(ip, ec);
    EXPECT_FALSE(ec) << "not an address: \"" << ip << "\"";
    EXPECT_FALSE(parsed.is_unspecified()) << ip;
  }
  EXPECT_NE(firstIp, secondIp);

  ASSERT_TRUE(net.DisconnectContainer(*first).ok());
  EXPECT_EQ(addressOn(net, *first), "");
  EXPECT_EQ(attached(net), (std::set<std::string>{*second}));

  // The second container is still attached: Stop must detach it first.
  auto stopped = net.Stop();
  ASSERT_TRUE(stopped.ok()) << stopped.error().Message();
  EXPECT_EQ(engine_.Exists("network", net.ID()).value(), false);
  for (const auto& id : {*first, *second}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(engine_.ContainerRunning(id).value(), true);
  }
  EXPECT_EQ(addressOn(net, *second), "");

  // A connect that arrives after the removal fails with the daemon's words.
  auto late = net.ConnectContainer(*first);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message().rfind("Error response from daemon: ", 0), 0u) << late.error().Message();
}

TEST_F(NetworkRealTest, StopOfANetworkThatIsGoneReturnsTheInspectError) {
  auto created = Create(client_);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  engine_.TrackNetwork(created->ID());  // removed whatever happens next
  const Network& net = *created;
  auto removed = RunDocker({"network", "rm", net.ID()});
  ASSERT_EQ(removed.status, 0) << removed.err;

  auto stopped = net.Stop();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Message(), "Error: No such network: " + net.ID());
}

TEST_F(NetworkRealTest, TheDaemonsRefusalComesBackInItsOwnWords) {
  auto created = Create(client_);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  engine_.TrackNetwork(created->ID());
  auto sleeper = engine_.RunSleeper();
  ASSERT_TRUE(sleeper.ok()) << sleeper.error().Message();

  // Never attached: the daemon refuses to detach it and names the container.
  auto st = created->DisconnectContainer(*sleeper);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("Error response from daemon: ", 0), 0u) << st.error().Message();
  EXPECT_NE(st.error().Message().find(*sleeper), std::string::npos) << st.error().Message();
  EXPECT_EQ(engine_.ContainerRunning(*sleeper).value(), true);
}

// The guard's promise that other real-engine tests rely on: what it made or
// was given is gone once it goes out of scope.
TEST(RealEngineGuardTest, RemovesEverythingItTracked) {
  PORTLARK_NEED_REAL_ENGINE();
  std::string image, container, replier, networkId;
  {
    RealEngine engine;
    auto built = engine.BusyboxImage();
    ASSERT_TRUE(built.ok()) << built.error().Message();
    image = *built;
    auto sleeper = engine.RunSleeper(engine.UniqueName("sleeper"), {{"portlark-test", "guard"}});
    ASSERT_TRUE(sleeper.ok()) << sleeper.error().Message();
    container = *sleeper;
    auto answering = engine.RunReplier("guard-reply", 8080);
    ASSERT_TRUE(answering.ok()) << answering.error().Message();
    replier = *answering;

    auto net = RunDocker({"network", "create", "--internal", engine.UniqueName("net")});
    ASSERT_EQ(net.status, 0) << net.err;
    networkId = net.out.substr(0, net.out.find('\n'));
    engine.TrackNetwork(networkId);
    ASSERT_EQ(RunDocker({"network", "connect", networkId, container}).status, 0);

    auto labels = engine.Inspect("container", container);
    ASSERT_TRUE(labels.ok()) << labels.error().Message();
    EXPECT_EQ(text(labels->at_pointer("/Config/Labels/portlark-test")), "guard");
    // Asked from inside its own namespace, over its loopback.
    std::string reply;
    for (int attempt = 0; attempt < 50 && reply.empty(); ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto out = engine.Exec(replier, {"nc", "127.0.0.1", "8080"});
      if (out.ok()) reply = *out;
    }
    EXPECT_EQ(reply, "guard-reply\n");
  }
  RealEngine probe;  // only for its queries; it tracks nothing
  EXPECT_EQ(probe.Exists("container", container).value(), false);
  EXPECT_EQ(probe.Exists("container", replier).value(), false);
  EXPECT_EQ(probe.Exists("network", networkId).value(), false);
  EXPECT_EQ(probe.Exists("image", image).value(), false);
}

}  // namespace
}  // namespace portlark::network
