// The one comparison of the engine's keys, and member lookup by it.
#include "docker/decode.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace portlark::docker {
namespace {

TEST(DecodeTest, KeysCompareWithoutLetterCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"Id", "Id", true},   {"ID", "id", true},    {"Actor", "aCTOR", true}, {"Id", "Ids", false},
      {"", "", true},       {"a_b", "A_B", true},  {"a-b", "a_b", false},    {"\xc3\xa9", "\xc3\x89", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(SameKey(c.a, c.b), c.same);
  }
}

TEST(DecodeTest, MemberPrefersTheExactKey) {
  const auto v = boost::json::parse(R"({"id":"lower","Id":"exact","NAME":"upper"})");
  struct Case {
    const char* key;
    const char* want;  // nullptr: no such member
  };
  const Case cases[] = {{"Id", "exact"}, {"id", "lower"}, {"ID", "lower"}, {"Name", "upper"}, {"Names", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const boost::json::value* m = Member(v, c.key);
    if (!c.want) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(*m, c.want);
  }
  EXPECT_EQ(Member(boost::json::parse("[1]"), "Id"), nullptr);
}

}  // namespace
}  // namespace portlark::docker
