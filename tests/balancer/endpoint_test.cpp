/*
 * Checks how an endpoint is read from text and written back, and how a list of endpoints changes.
 * Text splits at colons into host, port and id, with defaults for parts left out, and what String
 * writes must parse back to an equal value. The list tests compare Addrs, which shows content and
 * order at once, to pin that Add and Delete act on the first entry with a matching id and leave
 * the others in place.
 */
#include "balancer/endpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace portlark::balancer {
namespace {

bool isGeneratedId(const std::string& id) {
  if (id.size() != 10) return false;
  for (char c : id) {
    // The digits stop at 8, so an id holding a '9' fails here.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '8'))) return false;
  }
  return true;
}

TEST(ParseEndpoint, TextForms) {
  // Twenty digits overflow int64_t, whose largest value has nineteen. Standing alone such text is
  // taken as a host with port 80; after a colon it is clamped to INT64_MAX or INT64_MIN.
  const std::string nines(20, '9');
  struct Case {
    std::string arg;
    std::string ip;
    int64_t port;
    std::optional<std::string> id;  // nullopt: a generated id is expected
    std::string addr;
  };
  const Case cases[] = {
      {"8080", "127.0.0.1", 8080, std::nullopt, "127.0.0.1:8080"},
      {"+8080", "127.0.0.1", 8080, std::nullopt, "127.0.0.1:8080"},
      {"-1", "127.0.0.1", -1, std::nullopt, "127.0.0.1:-1"},
      {"10.0.0.5", "10.0.0.5", 80, std::nullopt, "10.0.0.5:80"},
      {"web.example", "web.example", 80, std::nullopt, "web.example:80"},
      {"", "", 80, std::nullopt, ":80"},
      {"10.0.0.5:8080", "10.0.0.5", 8080, std::nullopt, "10.0.0.5:8080"},
      {"10.0.0.5:8080:web1", "10.0.0.5", 8080, "web1", "10.0.0.5:8080"},
      {"10.0.0.5:8080:web1:x", "10.0.0.5", 8080, "web1", "10.0.0.5:8080"},
      {"10.0.0.5:", "10.0.0.5", 0, std::nullopt, "10.0.0.5:0"},
      {"10.0.0.5:web", "10.0.0.5", 0, std::nullopt, "10.0.0.5:0"},
      {"10.0.0.5:1.5", "10.0.0.5", 0, std::nullopt, "10.0.0.5:0"},
      {"10.0.0.5:" + nines, "10.0.0.5", INT64_MAX, std::nullopt, "10.0.0.5:9223372036854775807"},
      {"10.0.0.5:-" + nines, "10.0.0.5", INT64_MIN, std::nullopt, "10.0.0.5:-9223372036854775808"},
      {nines, nines, 80, std::nullopt, nines + ":80"},
      {":8080", "", 8080, std::nullopt, ":8080"},
      {"::1", "", 0, "1", ":0"},
      {"a::", "a", 0, "", "a:0"},  // the third part is empty: an empty id, not a generated one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("argument \"" + c.arg + "\"");
    Endpoint ep = ParseEndpoint(c.arg);
    EXPECT_EQ(ep.Ip, c.ip);
    EXPECT_EQ(ep.Port, c.port);
    EXPECT_EQ(ep.Addr(), c.addr);
    // Tests whether an id is expected, not whether it is empty: "a::" carries an engaged empty
    // string and must match exactly.
    if (c.id) {
      EXPECT_EQ(ep.Id, *c.id);
    } else {
      EXPECT_TRUE(isGeneratedId(ep.Id)) << ep.Id;
    }
  }
}

TEST(ParseEndpoint, StringFormRoundTrips) {
  std::mt19937_64 gen(12345);
  // No colon here, since one inside an id or host would shift the parts when the text is split
  // again.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789.-_";
  auto word = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(alphabet[gen() % alphabet.size()]);
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    // The id has 1 to 64 characters and the host 0 to 15, so empty hosts are covered; the cast
    // lets ports be negative too.
    Endpoint ep{word(1 + gen() % 64), word(gen() % 16), static_cast<int64_t>(gen())};
    SCOPED_TRACE(ep.String());
    EXPECT_EQ(ParseEndpoint(ep.String()), ep);
  }
  Endpoint web{"web1", "10.0.0.5", 8080};
  EXPECT_EQ(web.String(), "10.0.0.5:8080:web1");
}

TEST(Endpoints, AddReplacesFirstMatchInPlaceElseAppends) {
  Endpoints list;
  list.Add({"a", "10.0.0.1", 1});
  ASSERT_EQ(list.Len(), 1u);
  list.Add({"b", "10.0.0.2", 2});
  list.Add({"c", "10.0.0.3", 3});
  // The second "b" takes over index 1, so the length stays 3 and "c" stays last.
  list.Add({"b", "10.0.0.9", 9});
  EXPECT_EQ(list.Addrs(), (std::vector<std::string>{"10.0.0.1:1", "10.0.0.9:9", "10.0.0.3:3"}));

  // With a duplicate Id only the first one is replaced.
  Endpoints dup({{"x", "1.1.1.1", 1}, {"x", "2.2.2.2", 2}});
  dup.Add({"x", "3.3.3.3", 3});
  EXPECT_EQ(dup.Addrs(), (std::vector<std::string>{"3.3.3.3:3", "2.2.2.2:2"}));
  // Ids compare exactly.
  dup.Add({"X", "4.4.4.4", 4});
  EXPECT_EQ(dup.Len(), 3u);
}

TEST(Endpoints, DeleteRemovesFirstMatchKeepingOrder) {
  struct Case {
    std::string name;
    std::vector<Endpoint> start;
    std::string id;
    std::vector<std::string> addrs;
  };
  // The hosts are all "h", so the port alone tells which entry is left: "h:2" in the duplicate
  // case means the first "a" went.
  const Case cases[] = {
      {"only one", {{"a", "h", 1}}, "a", {}},
      {"last", {{"a", "h", 1}, {"b", "h", 2}, {"c", "h", 3}}, "c", {"h:1", "h:2"}},
      {"middle", {{"a", "h", 1}, {"b", "h", 2}, {"c", "h", 3}}, "b", {"h:1", "h:3"}},
      {"unknown id", {{"a", "h", 1}, {"b", "h", 2}}, "z", {"h:1", "h:2"}},
      {"duplicate id", {{"a", "h", 1}, {"a", "h", 2}}, "a", {"h:2"}},
      {"empty list", {}, "a", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoints list(c.start);
    list.Delete(c.id);
    EXPECT_EQ(list.Addrs(), c.addrs);
  }
}

}  // namespace
}  // namespace portlark::balancer
