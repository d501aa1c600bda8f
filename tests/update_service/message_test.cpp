/*
 * Checks how update messages are read from JSON and written back, and how the endpoint list is
 * written. Whole bodies go through ParseMessage and are compared with a Message built by hand, or
 * with a part of the rejection's text. MessageReader gets bodies in pieces, by Reset, then Write
 * for the pieces, then Finish, and must agree with ParseMessage wherever the cut falls. The
 * writers are compared byte for byte, and what WriteMessage gives is parsed again to show that
 * nothing is lost on the way.
 */
#include "update_service/message.h"

#include "support/int_limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace portlark::balancer {
namespace {

// Builds the message a body is expected to give. Keys that the body leaves out are passed as "", 0
// or false, the values an untouched Message has.
Message msg(std::string id, std::string ip, util::Int port, bool remove) {
  return Message{Endpoint{std::move(id), std::move(ip), port}, remove};
}

// The number goes in as text, without quotes, so a test can send one that no integer type of the
// build could hold.
std::string portBody(const std::string& port) { return R"({"Endpoint":{"Port":)" + port + "}}"; }

TEST(ParseMessage, ReadingRules) {
  // What a body gives when it is accepted but sets nothing.
  const Message zero{};
  struct Case {
    std::string name;
    std::string body;
    std::optional<Message> want;  // nullopt: rejected
    // Left empty, it matches whatever the rejection says, since an empty string is found in any
    // text. The rows with broken JSON use that: they ask for a refusal without fixing its wording.
    std::string errorHas = {};    // part of the rejection's text
  };
  // Keys match in any letter case, and fields are filled in as they come: {"Id":"a","Port":1}
  // followed by a second Endpoint with {"Ip":"h","Port":2} ends as a, h, 2. A null leaves the
  // field as it was. Port must be written as a plain integer, so 80.0 and 8e1 are refused although
  // both are whole numbers. Reading ends with the first complete value, which is why "nullx" and a
  // body followed by garbage are accepted, while an object that is never closed is not.
  const Case cases[] = {
      {"canonical", R"({"Endpoint":{"Id":"web1","Ip":"10.0.0.5","Port":8080},"Remove":false})",
       msg("web1", "10.0.0.5", 8080, false)},
      {"canonical remove", R"({"Endpoint":{"Id":"web1","Ip":"","Port":0},"Remove":true})", msg("web1", "", 0, true)},
      {"blanks between tokens", " \t\r\n{ \"Endpoint\" : { \"Id\" : \"a\" } , \"Remove\" : true } ",
       msg("a", "", 0, true)},
      {"lower-case keys", R"({"endpoint":{"id":"a","ip":"h","port":1},"remove":true})", msg("a", "h", 1, true)},
      {"mixed-case keys", R"({"ENDPOINT":{"iD":"a","IP":"h","pORT":1},"ReMoVe":true})", msg("a", "h", 1, true)},
      {"later duplicate wins", R"({"Endpoint":{"Id":"a","id":"b","Port":1,"PORT":2},"Remove":true,"remove":false})",
       msg("b", "", 2, false)},
      {"repeated Endpoint object merges, later keys win",
       R"({"Endpoint":{"Id":"a","Port":1},"Endpoint":{"Ip":"h","Port":2}})", msg("a", "h", 2, false)},
      {"unknown keys at both levels",
       R"({"x":[1,{"Id":"no"},[]],"Endpoint":{"Name":{"Port":"x"},"Id":"a","extra":null},"Other":"s","Remove":true})",
       msg("a", "", 0, true)},
      {"nulls leave zero", R"({"Endpoint":{"Id":null,"Ip":null,"Port":null},"Remove":null})", zero},
      {"null after a value leaves it", R"({"Endpoint":{"Id":"a","Id":null},"Remove":true,"Remove":null})",
       msg("a", "", 0, true)},
      {"Endpoint null", R"({"Endpoint":null,"Remove":true})", msg("", "", 0, true)},
      {"empty object", "{}", zero},
      {"top-level null", "null", zero},
      {"endpoint keys at the top level", R"({"Id":"a","Ip":"h","Port":1})", zero},
      {"message keys inside Endpoint", R"({"Endpoint":{"Remove":true,"Endpoint":{}}})", zero},
      {"escapes in strings", R"({"Endpoint":{"Id":"a\"b\\c\u003c\u00e9\ud83d\ude00","Ip":"\n"}})",
       msg("a\"b\\c<\xC3\xA9\xF0\x9F\x98\x80", "\n", 0, false)},
      {"Port negative", R"({"Endpoint":{"Port":-5}})", msg("", "", -5, false)},
      {"Port -0", R"({"Endpoint":{"Port":-0}})", zero},
      {"Port at the max", portBody(testing::kIntMaxText), msg("", "", util::kIntMax, false)},
      {"Port at the min", portBody(testing::kIntMinText), msg("", "", util::kIntMin, false)},
      {"Port past the max", portBody(testing::kPastIntMaxText), std::nullopt, "\"Port\""},
      {"Port past the min", portBody(testing::kPastIntMinText), std::nullopt, "\"Port\""},
      {"Port past uint64", R"({"Endpoint":{"Port":18446744073709551616}})", std::nullopt, "\"Port\""},
      {"Port as string", R"({"Endpoint":{"Port":"80"}})", std::nullopt, "\"Port\""},
      {"Port with fraction", R"({"Endpoint":{"Port":80.5}})", std::nullopt, "\"Port\""},
      {"Port with zero fraction", R"({"Endpoint":{"Port":80.0}})", std::nullopt, "\"Port\""},
      {"Port with exponent", R"({"Endpoint":{"Port":8e1}})", std::nullopt, "\"Port\""},
      {"Port as boolean", R"({"Endpoint":{"Port":true}})", std::nullopt, "\"Port\""},
      {"Ip as number", R"({"Endpoint":{"Ip":10}})", std::nullopt, "\"Ip\""},
      {"Id as object", R"({"Endpoint":{"Id":{}}})", std::nullopt, "\"Id\""},
      {"Remove as string", R"({"Remove":"true"})", std::nullopt, "\"Remove\""},
      {"Remove as number", R"({"Remove":1})", std::nullopt, "\"Remove\""},
      {"Endpoint as array", R"({"Endpoint":[]})", std::nullopt, "\"Endpoint\""},
      {"Endpoint as string", R"({"Endpoint":"10.0.0.5:80"})", std::nullopt, "\"Endpoint\""},
      {"well-formed fields do not save a bad one", R"({"Endpoint":{"Id":"a","Port":"80"},"Remove":false})",
       std::nullopt, "\"Port\""},
      {"top-level array", R"([{"Endpoint":{"Id":"a"}}])", std::nullopt, "not an object"},
      {"top-level string", R"("x")", std::nullopt, "not an object"},
      {"top-level number", "1", std::nullopt, "not an object"},
      {"top-level boolean", "true", std::nullopt, "not an object"},
      {"empty body", "", std::nullopt, "empty"},
      {"blank body", " \r\n\t", std::nullopt},
      {"unterminated object", R"({"Endpoint":{"Id":"a"})", std::nullopt},
      {"single quotes", "{'Remove':true}", std::nullopt},
      {"trailing comma", R"({"Remove":true,})", std::nullopt},
      {"comment", "{/**/}", std::nullopt},
      {"bare word", "nope", std::nullopt},
      {"invalid UTF-8 in a string", "{\"Endpoint\":{\"Id\":\"\xFF\"}}", std::nullopt},
      {"newline after the object", "{\"Remove\":true}\n", msg("", "", 0, true)},
      {"second value ignored", R"({"Remove":true}{"Remove":false})", msg("", "", 0, true)},
      {"trailing garbage ignored", "{\"Remove\":true} }}garbage\xFF", msg("", "", 0, true)},
      {"garbage right after null", "nullx", zero},
      {"invalid second value ignored", R"({"Remove":true} {"Remove":"x")", msg("", "", 0, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseMessage(c.body);
    // A row that expects a rejection ends with the continue below, because neither the result nor
    // the expected message has a value to compare.
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << "read as " << WriteMessage(*got);
      EXPECT_NE(got.error().Message().find(c.errorHas), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
  }
}

// "Port" is read within the build's own width; a number that does not fit is
// a rejected message, however it is written.
TEST(ParseMessage, PortFollowsTheIntWidth) {
  for (const auto& c : testing::kWidthCases) {
    // The same number is tried in two settings: followed by a closing brace, and followed by a
    // comma, with lower-case keys, a later field and text after the object. The number's end is
    // thus found by two different characters.
    for (const std::string& body : {portBody(c.text), R"({"endpoint":{"port":)" + c.text + R"(,"id":"a"}} tail)"}) {
      SCOPED_TRACE(body);
      auto got = ParseMessage(body);
      if (!c.fits()) {
        ASSERT_FALSE(got.ok()) << "read as " << WriteMessage(*got);
        EXPECT_NE(got.error().Message().find("\"Port\""), std::string::npos) << got.error().Message();
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->Endpoint.Port, *c.value);
      // The closing brace in the searched text pins the end of the number: "Port":80} is not found
      // in "Port":8080}.
      EXPECT_NE(WriteMessage(*got).find("\"Port\":" + c.text + "}"), std::string::npos) << WriteMessage(*got);
    }
  }
}

// The arrays are closed again before "Remove", so reading it as true shows that the reader came
// back to the top level after 900 levels of a value it does not keep.
TEST(ParseMessage, DeeplyNestedUnknownValueIsSkipped) {
  const int depth = 900;
  std::string body = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"Remove\":true}";
  auto got = ParseMessage(body);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->Remove);
}

// No real caller sends an "Id" or "Ip" of more than a few hundred bytes; a
// longer one is refused, counted in bytes once unescaped. Keys and numbers
// of any length are read right although only their heads are kept.
TEST(ParseMessage, LengthBounds) {
  // One text of exactly the longest length allowed and one a single byte longer, so that a bound
  // off by one fails on one side or the other.
  const std::string atLimit(kMaxEndpointText, 'x');
  const std::string overLimit(kMaxEndpointText + 1, 'x');
  // Puts the given fields inside an Endpoint object; they are passed as raw JSON, quotes included.
  auto endpoint = [](const std::string& fields) { return R"({"Endpoint":{)" + fields + "}}"; };
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  struct Case {
    std::string name;
    std::string body;
    std::optional<Message> want;  // nullopt: rejected
    std::string errorHas = {};
  };
  // The bound is on one value, not on the body: two "Id" values of 4096 bytes each are accepted
  // because the second starts its own count. Unknown strings and keys may run to megabytes. The
  // key that starts with "Endpoint" and goes on for a mebibyte must not be taken for "Endpoint"
  // because of its head. The Port of 1, thirty zeros and ".5" shows that the digits are checked to
  // the end, even after the value has long stopped fitting.
  const Case cases[] = {
      {"Id at the limit", endpoint(R"("Id":)" + quoted(atLimit)), msg(atLimit, "", 0, false)},
      {"Ip at the limit", endpoint(R"("Ip":)" + quoted(atLimit)), msg("", atLimit, 0, false)},
      {"Id one byte over", endpoint(R"("Id":)" + quoted(overLimit)), std::nullopt,
       "\"Id\" is longer than 4096 bytes"},
      {"Ip one byte over", endpoint(R"("Ip":)" + quoted(overLimit)), std::nullopt,
       "\"Ip\" is longer than 4096 bytes"},
      {"Ip of 16 MiB", endpoint(R"("Ip":)" + quoted(std::string(16 << 20, 'h'))), std::nullopt, "\"Ip\" is longer"},
      {"escapes count once unescaped", endpoint(R"("Id":")" + std::string(kMaxEndpointText / 2, 'x') +
                                                [] {
                                                  std::string e;
                                                  // An escape like this takes six bytes in the body
                                                  // but is the single byte "A" once read. With 2048 of
                                                  // them after 2048 times "x", the body holds 14336
                                                  // bytes of text for an Id of 4096, exactly at the
                                                  // limit.
                                                  for (size_t i = 0; i < kMaxEndpointText / 2; ++i) e += "\\u0041";
                                                  return e;
                                                }() +
                                                "\""),
       msg(std::string(kMaxEndpointText / 2, 'x') + std::string(kMaxEndpointText / 2, 'A'), "", 0, false)},
      {"a duplicate key starts the count again",
       endpoint(R"("Id":)" + quoted(atLimit) + R"(,"Id":)" + quoted(atLimit)), msg(atLimit, "", 0, false)},
      {"a long unknown string is skipped",
       R"({"pad":")" + std::string(16 << 20, ' ') + R"(","Endpoint":{"Id":"a"}})", msg("a", "", 0, false)},
      {"a long unknown key is skipped", R"({")" + std::string(1 << 20, 'k') + R"(":1,"Remove":true})",
       msg("", "", 0, true)},
      {"a long key that starts like a known one is unknown",
       R"({"Endpoint)" + std::string(1 << 20, 'x') + R"(":{"Id":"no"},"RemoveX":true})", msg("", "", 0, false)},
      {"a long Port is out of range", endpoint(R"("Port":)" + std::string(1 << 20, '9')), std::nullopt, "\"Port\""},
      {"a long Port that only ends badly", endpoint(R"("Port":1)" + std::string(30, '0') + ".5"), std::nullopt,
       "\"Port\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseMessage(c.body);
    if (!c.want) {
      // Prints lengths instead of the message itself, since a value wrongly accepted here could be
      // 16 MiB long.
      ASSERT_FALSE(got.ok()) << "read as Id of " << got->Endpoint.Id.size() << " bytes, Ip of "
                             << got->Endpoint.Ip.size();
      EXPECT_NE(got.error().Message().find(c.errorHas), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
  }
}

// The reader must give the same answer however the body is cut, since the
// server feeds it the pieces as they arrive.
TEST(MessageReader, BodyInPieces) {
  const std::string bodies[] = {
      R"({"endpoint":{"ID":"a\u00e9b","Ip":"10.0.0.5","Port":)" + testing::kIntMinText + R"(},"Remove":true} tail)",
      R"({"Endpoint":{"Port":12345},"Endpoint":{"Port":8e1}})",
      R"({"unknown":[{"a":"long string value"},12.5e3]})",
      "null\n",
  };
  // One reader serves all the bodies and cuts, so a Reset that left anything behind would spoil a
  // later round.
  MessageReader reader;
  for (const auto& body : bodies) {
    auto whole = ParseMessage(body);
    // Both ends are included, which makes one of the two pieces empty: "null\n" has five bytes and
    // is tried with six cuts.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      SCOPED_TRACE(body + " cut at " + std::to_string(cut));
      reader.Reset();
      reader.Write(std::string_view(body).substr(0, cut));
      reader.Write(std::string_view(body).substr(cut));
      auto got = reader.Finish();
      // For a rejected body only the rejection is compared, not its text.
      ASSERT_EQ(got.ok(), whole.ok());
      if (got.ok()) {
        EXPECT_EQ(*got, *whole);
      }
    }
  }
}

// An over-long value fails for its length, however it is cut.
TEST(MessageReader, OverLongValueFailsAtTheBound) {
  MessageReader reader;
  // The sizes make the bound fall differently: after single bytes, within a small piece, just past
  // a piece of exactly 4096 bytes, and within the first piece.
  for (size_t piece : {1, 7, 4096, 65536}) {
    SCOPED_TRACE(piece);
    reader.Reset();
    reader.Write(R"({"Endpoint":{"Ip":")");
    std::string chunk(piece, 'h');
    // Sends whole chunks until at least 4097 bytes are out: 4097 chunks of 1, 586 chunks of 7
    // (4102 bytes), 2 of 4096, or 1 of 65536.
    for (size_t sent = 0; sent < kMaxEndpointText + 1; sent += piece) reader.Write(chunk);
    // The rest of the body is well formed and still written after the bound was passed; Finish
    // must go on reporting the length.
    reader.Write(R"("},"Remove":true})");
    auto got = reader.Finish();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "invalid update message: \"Ip\" is longer than 4096 bytes");
  }
}

// The first body fails at its Port, after its Id "a" has already been read, so there is both a
// failure and a value for Reset to clear.
TEST(MessageReader, ReusedAfterFailure) {
  MessageReader reader;
  reader.Write(R"({"Endpoint":{"Id":"a","Port":"80"}})");
  ASSERT_FALSE(reader.Finish().ok());
  reader.Reset();
  reader.Write(R"({"Endpoint":{"Ip":"h"}})");
  auto got = reader.Finish();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, msg("", "h", 0, false));  // nothing left over from the first message
}

// The output has a fixed key order, no blanks between tokens and one line feed at the end.
TEST(WriteMessage, ExactBytes) {
  struct Case {
    std::string name;
    Message m;
    std::string want;
  };
  const Case cases[] = {
      {"plain", msg("web1", "10.0.0.5", 8080, false),
       "{\"Endpoint\":{\"Id\":\"web1\",\"Ip\":\"10.0.0.5\",\"Port\":8080},\"Remove\":false}\n"},
      {"zero, removal", msg("", "", 0, true), "{\"Endpoint\":{\"Id\":\"\",\"Ip\":\"\",\"Port\":0},\"Remove\":true}\n"},
      {"negative port", msg("a", "h", util::kIntMin, false),
       "{\"Endpoint\":{\"Id\":\"a\",\"Ip\":\"h\",\"Port\":" + testing::kIntMinText + "},\"Remove\":false}\n"},
      {"HTML characters, quote, backslash", msg("<a href=\"x\">&</a>", "\\", 1, false),
       "{\"Endpoint\":{\"Id\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"Ip\":\"\\\\\",\"Port\":1},"
       "\"Remove\":false}\n"},
      {"control characters", msg(std::string("\n\r\t\b\f\x01\x1f\x7f", 8) + std::string(1, '\0'), "", 1, false),
       "{\"Endpoint\":{\"Id\":\"\\n\\r\\t\\u0008\\u000c\\u0001\\u001f\x7f\\u0000\",\"Ip\":\"\",\"Port\":1},"
       "\"Remove\":false}\n"},
      {"line and paragraph separators, other UTF-8 kept",
       msg("\xE2\x80\xA8-\xE2\x80\xA9-\xE2\x80\xAA-\xC3\xA9-\xF0\x9F\x98\x80", "", 1, false),
       "{\"Endpoint\":{\"Id\":\"\\u2028-\\u2029-\xE2\x80\xAA-\xC3\xA9-\xF0\x9F\x98\x80\",\"Ip\":\"\",\"Port\":1},"
       "\"Remove\":false}\n"},
      {"invalid UTF-8 replaced", msg("a\xFF" "b\xC3", "\xED\xA0\x80", 1, false),
       "{\"Endpoint\":{\"Id\":\"a\\ufffdb\\ufffd\",\"Ip\":\"\\ufffd\\ufffd\\ufffd\",\"Port\":1},\"Remove\":false}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteMessage(c.m), c.want);
  }
}

// The texts used here are all valid UTF-8: an invalid byte is written as U+FFFD and could not come
// back as it was. The ports include both ends of the integer range.
TEST(WriteMessage, RoundTrip) {
  const Message messages[] = {
      msg("3f2a9c", "172.18.0.2", 80, false),
      msg("<&>\"\\\n\x01 \xE2\x80\xA8\xE2\x80\xA9 \xC3\xA9", "host.example", util::kIntMax, true),
      msg("", "", util::kIntMin, false),
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.Endpoint.Id);
    auto text = WriteMessage(m);
    EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
    auto back = ParseMessage(text);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, m);
  }
}

TEST(WriteEndpointList, ExactBytes) {
  struct Case {
    std::string name;
    std::vector<Endpoint> endpoints;
    std::string asideId;  // the endpoint the test marks set aside
    std::string want;
  };
  // "b" stays ahead of "<a>", so the list keeps the order it was given and is not sorted. The line
  // feed is a literal of its own because a raw string would hold a backslash and an "n" instead.
  const Case cases[] = {
      {"empty", {}, "", "[]\n"},
      {"one", {{"web1", "10.0.0.5", 8080}}, "", R"([{"Id":"web1","Ip":"10.0.0.5","Port":8080,"SetAside":false}])" "\n"},
      {"in order, one aside, escaped as in messages",
       {{"b", "10.0.0.2", 82}, {"<a>", "h\"", 81}},
       "<a>",
       R"([{"Id":"b","Ip":"10.0.0.2","Port":82,"SetAside":false},)"
       R"({"Id":"\u003ca\u003e","Ip":"h\"","Port":81,"SetAside":true}])" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whether an endpoint is set aside is asked of the caller's predicate, one endpoint at a time.
    // An empty asideId marks none, since no endpoint in the table has an empty Id.
    EXPECT_EQ(WriteEndpointList(Endpoints(c.endpoints), [&](const Endpoint& ep) { return ep.Id == c.asideId; }),
              c.want);
  }
}

}  // namespace
}  // namespace portlark::balancer
