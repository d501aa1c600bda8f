// The event policy alone: what each event means for its container, the
// label rule, and which states can serve.
#include "container/event_policy.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace portlark::container {
namespace {

// Each row goes through docker::ReadEvent and then ChangeFor, so a row can fail in the reader as
// well as in the policy. The rows mix two shapes of event, "status" with a top-level "id" and
// "Action" with "Actor.ID", and both must give the same result.
TEST(EventPolicyTest, ChangeForEachStatus) {
  struct Case {
    const char* value;
    Change change;
  };
  // Matching is exact: "Start" with a capital, Type "Container" and an event with no Type at all
  // give kNone. Words that look alike are kept apart too: die is kStopped, kill is kSignalled and
  // stop is kNone.
  const Case cases[] = {
      {R"({"Type":"container","status":"start","id":"c"})", Change::kConsider},
      {R"({"Type":"container","Action":"unpause","Actor":{"ID":"c"}})", Change::kConsider},
      {R"({"Type":"container","status":"health_status: healthy","id":"c"})", Change::kConsider},
      // Every health report is looked at: the container's state says whether it serves.
      {R"({"Type":"container","status":"health_status: unhealthy","id":"c"})", Change::kConsider},
      {R"({"Type":"container","status":"health_status: starting","id":"c"})", Change::kConsider},
      // Podman: a plain health_status, on every probe, naming the health a probe late.
      {R"({"Type":"container","status":"health_status","id":"c","HealthStatus":"healthy"})", Change::kConsider},
      {R"({"Type":"container","Action":"health_status","Actor":{"ID":"c"},"HealthStatus":"unhealthy"})",
       Change::kConsider},
      {R"({"Type":"container","status":"remove","id":"c"})", Change::kGone},
      {R"({"Type":"container","status":"cleanup","id":"c"})", Change::kNone},
      {R"({"Type":"container","status":"exec_died","id":"c"})", Change::kNone},
      {R"({"Type":"container","status":"pause","id":"c"})", Change::kLeave},
      {R"({"Type":"container","status":"die","id":"c"})", Change::kStopped},
      {R"({"Type":"container","status":"destroy","id":"c"})", Change::kGone},
      {R"({"Type":"container","status":"kill","id":"c"})", Change::kSignalled},
      {R"({"Type":"container","status":"stop","id":"c"})", Change::kNone},
      {R"({"Type":"container","status":"Start","id":"c"})", Change::kNone},
      {R"({"Type":"Container","status":"start","id":"c"})", Change::kNone},
      {R"({"Type":"network","status":"start","id":"c"})", Change::kNone},
      {R"({"status":"start","id":"c"})", Change::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto e = docker::ReadEvent(boost::json::parse(c.value));
    // This must be an ASSERT, because the lines below dereference e. It ends the whole test, so
    // the rows after a parse failure do not run.
    ASSERT_TRUE(e.ok()) << e.error().Message();
    EXPECT_EQ(e->id, "c");
    EXPECT_EQ(ChangeFor(*e), c.change);
  }
}

TEST(EventPolicyTest, LabelRule) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> labels;
    const char* label;
    bool matches;
  };
  // The label splits at its first "=": "tier=a=b" asks for key tier with value "a=b", so a
  // container with tier "a" does not match. Without "=", having the key is enough, whatever its
  // value.
  const Case cases[] = {
      {"key and value", {{"tier", "web"}}, "tier=web", true},
      {"other value", {{"tier", "db"}}, "tier=web", false},
      {"value case counts", {{"tier", "Web"}}, "tier=web", false},
      {"key case counts", {{"Tier", "web"}}, "tier=web", false},
      {"empty value", {{"tier", ""}}, "tier=", true},
      {"split at the first =", {{"tier", "a=b"}}, "tier=a=b", true},
      {"only the first part", {{"tier", "a"}}, "tier=a=b", false},
      {"key alone, any value", {{"tier", "db"}}, "tier", true},
      {"key alone, empty value", {{"tier", ""}}, "tier", true},
      {"key alone, longer key", {{"tiers", "web"}}, "tier", false},
      {"no labels", {}, "tier=web", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LabelMatches(c.labels, c.label), c.matches);
  }
}

TEST(EventPolicyTest, WhichStatesServe) {
  struct Case {
    bool running;
    bool paused;
    const char* health;
    bool serves;
  };
  // A container serves when it is running, not paused, and its health is either "healthy" or
  // empty. Pausing or stopping outweighs a "healthy" report.
  const Case cases[] = {
      {true, false, "", true},           {true, false, "healthy", true}, {true, false, "starting", false},
      {true, false, "unhealthy", false}, {true, true, "", false},        {true, true, "healthy", false},
      {false, false, "", false},         {false, false, "healthy", false},
  };
  for (const auto& c : cases) {
    // The std::string wrapper is needed: without it the first + would have two char pointers to
    // add, which does not compile.
    SCOPED_TRACE(std::string(c.running ? "running" : "stopped") + (c.paused ? " paused " : " ") + c.health);
    // A new state for each row keeps one row's values from leaking into the next.
    docker::ContainerInspect state;
    state.running = c.running;
    state.paused = c.paused;
    state.health = c.health;
    EXPECT_EQ(Serves(state), c.serves);
  }
}

}  // namespace
}  // namespace portlark::container
