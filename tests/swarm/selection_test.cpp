// The rules that pick a service's pool: the daemon must be a manager, the
// service is found by exact name or ID prefix, the network is the first
// attachable overlay network of the service's own, and the pool is the
// tasks that both should run and do, at their addresses there.
#include "swarm/selection.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace portlark::swarm {
namespace {

// The refusal texts below spell this address out in full, so a change here has to be made in them
// as well.
constexpr const char* kHost = "unix:///var/run/docker.sock";

// CheckManager is given the swarm state the daemon reported and the host it was asked at, and the
// host goes into the refusal text. The whole text is compared, so a change of wording shows up
// here. The Podman row reports "active" and a manager, just as the accepted row does, and is still
// refused: its last flag has to be weighed before the state is believed.
TEST(SwarmSelectionTest, OnlyAnActiveManagerOfDockerWillDo) {
  struct Case {
    const char* name;
    docker::SwarmState state;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"manager", {"active", true, "n1", false}, ""},
      {"not in a swarm", {"inactive", false, "", false},
       "The Docker daemon at unix:///var/run/docker.sock is not part of a swarm: service= needs a swarm manager "
       "(docker swarm init, or DOCKER_HOST naming a manager of the swarm)."},
      {"an engine that says nothing of swarms", {"", false, "", false},
       "The Docker daemon at unix:///var/run/docker.sock is not part of a swarm: service= needs a swarm manager "
       "(docker swarm init, or DOCKER_HOST naming a manager of the swarm)."},
      {"worker", {"active", false, "n2", false},
       "The Docker daemon at unix:///var/run/docker.sock is a swarm worker: service= needs a swarm manager "
       "(DOCKER_HOST naming a manager, or docker node promote for this node)."},
      {"locked manager", {"locked", true, "n1", false},
       "The Docker daemon at unix:///var/run/docker.sock is not an active member of its swarm (its state is locked): "
       "service= needs a swarm manager that is active."},
      {"joining", {"pending", false, "", false},
       "The Docker daemon at unix:///var/run/docker.sock is not an active member of its swarm (its state is pending): "
       "service= needs a swarm manager that is active."},
      {"Podman, whatever it says", {"active", true, "", true},
       "The engine at unix:///var/run/docker.sock is Podman, which has no swarm: service= needs a Docker swarm "
       "manager."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = CheckManager(c.state, kHost);
    // An accepted state is turned into the empty text, so that one comparison covers both
    // outcomes.
    EXPECT_EQ(checked.ok() ? "" : checked.error().Message(), c.error);
  }
}

TEST(SwarmSelectionTest, ServiceValuesTheEngineWouldRefuseAreRefused) {
  struct Case {
    std::string value;
    bool ok;
  };
  // The length bound is tried on both sides: 63 characters pass and 64 do not. The literal with
  // the two-byte letter is split before its "b" because a hex escape takes as many hex digits as
  // follow it, and "b" is one.
  const Case cases[] = {
      {"web", true},          {"web_1.blue-green", true}, {"3f2a", true},      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false}, {"we b", false},     {"web/1", false},    {"web\n", false},
      {"w\xc3\xa9" "b", false},      {"a=b", false},      {"web*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(CheckServiceValue(c.value).ok(), c.ok);
  }
}

// PickService gets two lists, the engine's answers by name and by ID, and must do the exact
// matching itself: neither list is taken at its word.
TEST(SwarmSelectionTest, ServiceIsFoundByExactNameElseByIdPrefix) {
  // The names and IDs overlap on purpose: "web" begins "web-api", and "a" begins both aa11 and
  // ab33 but not bb22.
  const docker::Service web{"aa11", "web", 3, {}};
  const docker::Service webApi{"bb22", "web-api", 5, {}};
  const docker::Service other{"ab33", "other", 1, {}};
  struct Case {
    const char* name;
    std::string value;
    std::vector<docker::Service> byName;  // as the engine's prefix filter answers
    std::vector<docker::Service> byId;
    std::string wantId;  // empty: an error
    std::string error;
  };
  // In the row where a name wins, ab33 is the name of service zz and also the whole ID of "other";
  // the name settles it and zz is picked. In the ambiguous row both aa11 and ab33 begin with "a",
  // so no choice is made and the error lists the two names in the order they were given. In the
  // last row aa11 is dropped because it does not begin with "bb", which leaves a single match.
  const std::vector<Case> cases = {
      {"exact name among prefixed ones", "web", {webApi, web}, {}, "aa11", ""},
      {"a name prefix alone is not the service", "we", {web, webApi}, {}, "",
       "Service with service=we not found."},
      {"ID prefix", "bb", {}, {webApi}, "bb22", ""},
      {"whole ID", "aa11", {}, {web}, "aa11", ""},
      {"a name wins over an ID prefix", "ab33", {{"zz", "ab33", 1, {}}}, {other}, "zz", ""},
      {"ID prefix shared by two", "a", {}, {web, other}, "",
       "Service with service=a is ambiguous: it begins the IDs of services web, other."},
      {"nothing", "nope", {}, {}, "", "Service with service=nope not found."},
      {"an engine answering more than it was asked: only real prefixes count", "bb", {}, {web, webApi}, "bb22", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto picked = PickService(c.byName, c.byId, c.value);
    // The result is asserted to be an error before its message is read, and to be a value before
    // its ID is.
    if (c.wantId.empty()) {
      ASSERT_FALSE(picked.ok());
      EXPECT_EQ(picked.error().Message(), c.error);
    } else {
      ASSERT_TRUE(picked.ok()) << picked.error().Message();
      EXPECT_EQ(picked->id, c.wantId);
    }
  }
}

// ChooseNetwork walks the networks in the order it is handed them and takes the first that
// qualifies.
TEST(SwarmSelectionTest, NetworkIsTheFirstAttachableOverlayInTheServicesOrder) {
  const docker::Service web{"aa11", "web", 3, {"n1", "n2", "n3"}};
  const docker::NetworkDetail plain{"n1", "back", "overlay", "swarm", false, false};
  // Apart from its ID and name, only the last flag sets this one apart from "front": it is an
  // attachable overlay network too, and still must not be picked.
  const docker::NetworkDetail ingress{"n0", "ingress", "overlay", "swarm", true, true};
  const docker::NetworkDetail bridge{"n4", "br", "bridge", "local", true, false};
  const docker::NetworkDetail front{"n2", "front", "overlay", "swarm", true, false};
  const docker::NetworkDetail more{"n3", "more", "overlay", "swarm", true, false};
  struct Case {
    const char* name;
    std::vector<docker::NetworkDetail> networks;
    std::string want;  // empty: none
  };
  // With {more, front} the answer is n3, although "front" sorts before "more" and n2 comes before
  // n3 in the service's own list: what counts is the order of the second argument.
  const std::vector<Case> cases = {
      {"after a network that is not attachable", {plain, front, more}, "n2"},
      {"the service's order, not the names'", {more, front}, "n3"},
      {"ingress and bridge are never joined", {ingress, bridge, front}, "n2"},
      {"none attachable", {plain, ingress, bridge}, ""},
      {"no networks at all", {}, ""},
  };
  // Both rows without a usable network expect this same text. The service's name appears in it as
  // the service to update and as the ending of the suggested network name, portlark-web.
  const std::string noneText =
      "Service web is on no attachable overlay network, which the balancer container must join to reach its tasks; "
      "portlark changes none of your services or networks. These two commands would put it on one (the update "
      "restarts every task of the service):\n"
      "  docker network create --driver overlay --attachable portlark-web\n"
      "  docker service update --network-add portlark-web web";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = ChooseNetwork(web, c.networks);
    if (c.want.empty()) {
      ASSERT_FALSE(chosen.ok());
      EXPECT_EQ(chosen.error().Message(), noneText);
    } else {
      ASSERT_TRUE(chosen.ok()) << chosen.error().Message();
      EXPECT_EQ(chosen->id, c.want);
    }
  }
}

TEST(SwarmSelectionTest, PoolHoldsTheTasksThatShouldRunAndDoAtTheirAddressOnTheNetwork) {
  // Fills in the fields that play no part in the choice, so that a row shows only the task's ID,
  // its desired state, its actual state and its addresses by network.
  auto t = [](std::string id, std::string desired, std::string state, std::vector<docker::TaskAddress> a) {
    return docker::Task{std::move(id), "s1", "node1", std::move(desired), std::move(state), "", "", std::move(a)};
  };
  const std::vector<docker::Task> tasks = {
      t("up", "running", "running", {{"ingress", "10.0.0.4"}, {"ov1", "10.0.1.4"}}),
      t("starting", "running", "starting", {{"ov1", "10.0.1.5"}}),  // health check not passed yet
      t("going", "shutdown", "running", {{"ov1", "10.0.1.6"}}),      // rolling update, scale-down, drain
      t("assigned", "running", "assigned", {{"ov1", "10.0.1.7"}}),
      t("elsewhere", "running", "running", {{"ov2", "10.0.2.8"}}),  // not on the balancer's network
      t("noaddress", "running", "running", {{"ov1", ""}}),
      t("other-node", "running", "running", {{"ov1", "10.0.1.9"}}),
  };
  EXPECT_EQ(PoolOf(tasks, "ov1"),
            (std::map<std::string, std::string>{{"up", "10.0.1.4"}, {"other-node", "10.0.1.9"}}));
  // A network that none of the tasks is on gives an empty pool, not an error.
  EXPECT_TRUE(PoolOf(tasks, "ov3").empty());
  EXPECT_TRUE(PoolOf({}, "ov1").empty());
}

}  // namespace
}  // namespace portlark::swarm
