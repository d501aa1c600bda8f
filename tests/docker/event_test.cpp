// Events decoded into typed values: both engines' dialects, the legacy and
// the newer fields, keys in any letter case, values of the wrong shape, the
// kill event's signal, and a stream that goes on past a value that is not an
// event.
#include "docker/event.h"
#include "support/fake_engine.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace portlark::docker {
namespace {

using testing::FakeEngine;
using testing::Reply;

TEST(EventTest, ReadsBothEnginesDialects) {
  struct Case {
    const char* name;
    const char* value;
    EventObject object;
    EventAction action;
    const char* id;
    const char* health;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"docker start", R"({"status":"start","id":"c1","Type":"container","Action":"start","Actor":{"ID":"c1"}})",
       EventObject::kContainer, EventAction::kStart, "c1", "", std::nullopt},
      {"docker health, healthy", R"({"Type":"container","Action":"health_status: healthy","Actor":{"ID":"c1"}})",
       EventObject::kContainer, EventAction::kHealthStatus, "c1", "healthy", std::nullopt},
      {"docker health, unhealthy", R"({"Type":"container","status":"health_status: unhealthy","id":"c1"})",
       EventObject::kContainer, EventAction::kHealthStatus, "c1", "unhealthy", std::nullopt},
      {"podman health, a field of its own",
       R"({"status":"health_status","id":"c2","Type":"container","Action":"health_status",)"
       R"("Actor":{"ID":"c2","Attributes":{"name":"hc"}},"HealthStatus":"starting"})",
       EventObject::kContainer, EventAction::kHealthStatus, "c2", "starting", std::nullopt},
      {"podman health without the field", R"({"Type":"container","Action":"health_status","Actor":{"ID":"c2"}})",
       EventObject::kContainer, EventAction::kHealthStatus, "c2", "", std::nullopt},
      {"docker destroy", R"({"Type":"container","Action":"destroy","Actor":{"ID":"c1"}})", EventObject::kContainer,
       EventAction::kDestroy, "c1", "", std::nullopt},
      {"podman remove", R"({"Type":"container","Action":"remove","Actor":{"ID":"c2"}})", EventObject::kContainer,
       EventAction::kDestroy, "c2", "", std::nullopt},
      {"docker kill, TERM", R"({"Type":"container","Action":"kill","Actor":{"ID":"c1","Attributes":{"signal":"15"}}})",
       EventObject::kContainer, EventAction::kKill, "c1", "", 15},
      {"docker kill, HUP", R"({"Type":"container","Action":"kill","Actor":{"ID":"c1","Attributes":{"signal":"1"}}})",
       EventObject::kContainer, EventAction::kKill, "c1", "", 1},
      {"kill with a named signal",
       R"({"Type":"container","Action":"kill","Actor":{"ID":"c1","Attributes":{"signal":"SIGQUIT"}}})",
       EventObject::kContainer, EventAction::kKill, "c1", "", 3},
      {"podman kill, no signal said",
       R"({"Type":"container","Action":"kill","Actor":{"ID":"c2","Attributes":{"containerExitCode":"0"}}})",
       EventObject::kContainer, EventAction::kKill, "c2", "", std::nullopt},
      {"signal only read on a kill",
       R"({"Type":"container","Action":"die","Actor":{"ID":"c1","Attributes":{"signal":"15"}}})",
       EventObject::kContainer, EventAction::kDie, "c1", "", std::nullopt},
      {"pause", R"({"Type":"container","Action":"pause","Actor":{"ID":"c1"}})", EventObject::kContainer,
       EventAction::kPause, "c1", "", std::nullopt},
      {"unpause", R"({"Type":"container","Action":"unpause","Actor":{"ID":"c1"}})", EventObject::kContainer,
       EventAction::kUnpause, "c1", "", std::nullopt},
      {"stop", R"({"Type":"container","Action":"stop","Actor":{"ID":"c1"}})", EventObject::kContainer,
       EventAction::kStop, "c1", "", std::nullopt},
      {"legacy status and id only", R"({"Type":"container","status":"die","id":"c3"})", EventObject::kContainer,
       EventAction::kDie, "c3", "", std::nullopt},
      {"newer engines: Action and Actor only", R"({"Type":"container","Action":"die","Actor":{"ID":"c4"}})",
       EventObject::kContainer, EventAction::kDie, "c4", "", std::nullopt},
      {"keys in another case", R"({"type":"container","ACTION":"start","actor":{"id":"c5"}})",
       EventObject::kContainer, EventAction::kStart, "c5", "", std::nullopt},
      {"podman's own actions", R"({"Type":"container","Action":"cleanup","Actor":{"ID":"c2"}})",
       EventObject::kContainer, EventAction::kOther, "c2", "", std::nullopt},
      {"actions compare exactly", R"({"Type":"container","Action":"Start","Actor":{"ID":"c1"}})",
       EventObject::kContainer, EventAction::kOther, "c1", "", std::nullopt},
      {"types compare exactly", R"({"Type":"Container","Action":"start","Actor":{"ID":"c1"}})", EventObject::kOther,
       EventAction::kStart, "c1", "", std::nullopt},
      {"a network event", R"({"Type":"network","Action":"connect","Actor":{"ID":"n1"}})", EventObject::kOther,
       EventAction::kOther, "n1", "", std::nullopt},
      {"null", "null", EventObject::kOther, EventAction::kOther, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = ReadEvent(boost::json::parse(c.value));
    ASSERT_TRUE(e.ok()) << e.error().Message();
    EXPECT_EQ(e->object, c.object);
    EXPECT_EQ(e->action, c.action);
    EXPECT_EQ(e->id, c.id);
    EXPECT_EQ(e->health, c.health);
    EXPECT_EQ(e->signal, c.signal);
  }
}

TEST(EventTest, KeepsTheActionTextAndAttributes) {
  auto e = ReadEvent(boost::json::parse(
      R"({"Type":"container","Action":"health_status: healthy","Actor":{"ID":"c1","Attributes":{"name":"web","tier":"a b"}}})"));
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->actionText, "health_status: healthy");
  EXPECT_EQ(e->attributes, (std::map<std::string, std::string>{{"name", "web"}, {"tier", "a b"}}));
}

TEST(EventTest, ValuesOfTheWrongShapeNameTheField) {
  struct Case {
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {R"([1])", "cannot read event: an array is not an object"},
      {R"({"Type":1})", "cannot read event: \"Type\" is a number, not a string"},
      {R"({"Actor":"c1"})", "cannot read event actor: a string is not an object"},
      {R"({"Actor":{"ID":true}})", "cannot read event actor: \"ID\" is a boolean, not a string"},
      {R"({"Actor":{"Attributes":{"signal":15}}})",
       "cannot read event actor attributes: \"signal\" is a number, not a string"},
      {R"({"HealthStatus":{}})", "cannot read event: \"HealthStatus\" is an object, not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto e = ReadEvent(boost::json::parse(c.value));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Message(), c.error);
  }
}

TEST(EventTest, SignalNumbers) {
  struct Case {
    const char* text;
    std::optional<int> number;
  };
  const Case cases[] = {
      {"15", 15},         {"9", 9},          {"SIGTERM", 15},     {"TERM", 15},        {"sigterm", 15},
      {"SIGHUP", 1},      {"SIGUSR1", 10},   {"SIGWINCH", 28},    {"KILL", 9},         {"", std::nullopt},
      {"0", std::nullopt}, {"65", std::nullopt}, {"1500", std::nullopt}, {"SIG", std::nullopt},
      {"SIGNOPE", std::nullopt}, {"-15", std::nullopt}, {"15 ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SignalNumber(c.text), c.number);
  }
}

// A value that is not an event is said as such and skipped; the stream's
// own failure ends it.
TEST(EventTest, StreamGoesOnPastAValueThatIsNotAnEvent) {
  FakeEngine engine;
  engine.On("GET", "/events",
            Reply::CutStream({R"({"Type":"container","Action":"start","Actor":{"ID":"c1"}})"
                              "\n",
                              R"({"Type":["container"]})"
                              "\n",
                              R"({"Type":"container","Action":"remove","Actor":{"ID":"c1"}})"
                              "\n"}));
  auto client = Client::New(Config{engine.DockerHost(), "1.41", ""});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto opened = (*client)->Events();
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EventStream events(std::move(*opened));

  auto first = events.Next();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->action, EventAction::kStart);

  auto odd = events.Next();
  ASSERT_FALSE(odd.ok());
  EXPECT_TRUE(IsUndecodable(odd.error()));
  EXPECT_EQ(odd.error().Message(), "cannot read event: \"Type\" is an array, not a string");

  auto third = events.Next();
  ASSERT_TRUE(third.ok()) << third.error().Message();
  ASSERT_TRUE(third->has_value());
  EXPECT_EQ((*third)->action, EventAction::kDestroy);
  EXPECT_EQ((*third)->id, "c1");

  auto cut = events.Next();
  ASSERT_FALSE(cut.ok());
  EXPECT_FALSE(IsUndecodable(cut.error())) << cut.error().Message();
  events.Close();
}

}  // namespace
}  // namespace portlark::docker
