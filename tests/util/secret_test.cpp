#include "util/secret.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace portlark::util {
namespace {

constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(RandomSecret, LettersAndDigitsOfTheLengthAsked) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{40}, size_t{65}, size_t{1000}}) {
    SCOPED_TRACE(n);
    auto secret = RandomSecret(n);
    ASSERT_TRUE(secret.ok()) << secret.error().Message();
    EXPECT_EQ(secret->size(), n);
    EXPECT_EQ(secret->find_first_not_of(kAlnum), std::string::npos) << *secret;
  }
}

// Every one of the 62 can come (a draw that left some out, as RandomChars
// leaves out '9', would lose strength), and no two draws are the same.
TEST(RandomSecret, EveryCharacterComesAndDrawsDiffer) {
  auto many = RandomSecret(62 * 200);
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(std::set<char>(many->begin(), many->end()).size(), kAlnum.size());
  std::set<std::string> draws;
  for (int i = 0; i < 100; ++i) {
    auto secret = RandomSecret(40);
    ASSERT_TRUE(secret.ok());
    draws.insert(*secret);
  }
  EXPECT_EQ(draws.size(), 100u);
}

TEST(Secret, MatchesOnlyItself) {
  struct Case {
    const char* name;
    std::string secret;
    std::string candidate;
    bool matches;
  };
  const Case cases[] = {
      {"the same", "s3cret", "s3cret", true},
      {"both empty", "", "", true},
      {"last byte differs", "s3cret", "s3creT", false},
      {"first byte differs", "s3cret", "S3cret", false},
      {"a prefix", "s3cret", "s3cre", false},
      {"longer", "s3cret", "s3cret!", false},
      {"empty candidate", "s3cret", "", false},
      {"a NUL inside counts", std::string("ab\0c", 4), "ab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Secret(c.secret).Matches(c.candidate), c.matches);
  }
}

}  // namespace
}  // namespace portlark::util
