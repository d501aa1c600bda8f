// Streamed answers (image pull progress, events): values decoded one by one
// as their bytes arrive, however the bytes are split, and broken streams.
#include "docker/client.h"
#include "support/fake_engine.h"

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace portlark::docker {
namespace {

using testing::FakeEngine;
using testing::Reply;
using testing::StreamHandle;

// The tests script the fake engine with a body, open it as a JsonStream through the client and
// read it with Next, either directly or through drain. Next has three outcomes: a value, an empty
// optional for the clean end, or an error. drain folds them into one Drained, so a test can
// compare the values that came first with the way the stream finished. Where timing matters, a
// test keeps a StreamHandle and pushes bytes itself while the body is still open.
struct Drained {
  std::vector<boost::json::value> values;
  std::optional<std::string> error;  // set when the stream failed instead of ending
};

// Reads until the clean end or the first error (bounded).
Drained drain(JsonStream& stream, size_t limit = 10000) {
  Drained out;
  // The limit counts calls to Next, and the clean end takes one as well, so a stream of exactly
  // 10000 values would use up the default. It stops a stream that goes on giving values, not a
  // Next that blocks.
  for (size_t i = 0; i < limit; ++i) {
    auto next = stream.Next();
    // The values read before the error are kept, so callers can check both.
    if (!next.ok()) {
      out.error = next.error().Message();
      return out;
    }
    if (!next->has_value()) return out;
    // The first star opens the result and the second the optional inside it.
    out.values.push_back(std::move(**next));
  }
  ADD_FAILURE() << "the stream did not end";
  return out;
}

// Cuts the text into the smallest pieces, so that each token, escape and line end is split: "{1"
// becomes "{" and "1".
std::vector<std::string> onePerByte(const std::string& text) {
  std::vector<std::string> pieces;
  for (char c : text) pieces.emplace_back(1, c);
  return pieces;
}

// Takes the expected message from the parser itself, so the tests do not depend on its wording.
// The text has to be malformed, otherwise this returns the message of a success.
std::string syntaxErrorText(const std::string& text) {
  boost::system::error_code ec;
  boost::json::parse(text, ec);
  return ec.message();
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Client::New(Config{engine_.DockerHost(), "1.41", ""});
    ASSERT_TRUE(made.ok()) << made.error().Message();
    client_ = *made;
  }

  // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and null
  // comes back. Callers must check the pointer before they use it.
  std::unique_ptr<JsonStream> openEvents() {
    auto stream = client_->Events();
    EXPECT_TRUE(stream.ok()) << stream.error().Message();
    return stream.ok() ? std::move(*stream) : nullptr;
  }

  // Declared before the client, so the fixture lets go of its client before the engine is
  // destroyed.
  FakeEngine engine_;
  std::shared_ptr<Client> client_;
};

TEST_F(StreamTest, SameValuesHoweverTheBytesAreSplit) {
  const std::string text =
      R"({"status":"Pulling fs layer","id":"a1"})"
      "\n"
      R"({"status":"Downloading","progressDetail":{"current":1,"total":2},"progress":"[=>  ]","id":"a1"})"
      "\r\n"
      R"({"Type":"container","status":"start","id":"c\u00e9","Actor":{"Attributes":{"a":"b c"}}})"
      R"({"no":"separator"})"
      "  \n\t"
      R"(["a",1,-2.5e3,true,null])"
      "\n";
  // Each value parsed alone and in one go, as the measure for the streamed ones.
  const std::vector<boost::json::value> expected = {
      boost::json::parse(R"({"status":"Pulling fs layer","id":"a1"})"),
      boost::json::parse(
          R"({"status":"Downloading","progressDetail":{"current":1,"total":2},"progress":"[=>  ]","id":"a1"})"),
      boost::json::parse(R"({"Type":"container","status":"start","id":"c\u00e9","Actor":{"Attributes":{"a":"b c"}}})"),
      boost::json::parse(R"({"no":"separator"})"),
      boost::json::parse(R"(["a",1,-2.5e3,true,null])"),
  };
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  };
  // The first cut falls inside "Pulling", after "Pullin", and the second inside the key
  // "progressDetail", after "progressDeta".
  std::vector<std::string> halves = {text.substr(0, 17), text.substr(17, 60), text.substr(77)};
  const std::vector<Case> cases = {
      {"one chunk", {text}},
      {"one byte per chunk", onePerByte(text)},
      {"split inside strings and numbers", halves},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.On("GET", "/events", Reply::Stream(c.pieces, std::chrono::milliseconds(0)));
    auto stream = openEvents();
    ASSERT_TRUE(stream);
    Drained got = drain(*stream);
    EXPECT_EQ(got.error, std::nullopt);
    EXPECT_EQ(got.values, expected);
    // The clean end stays the end.
    auto again = stream->Next();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->has_value());
  }
}

TEST_F(StreamTest, ScalarValuesAtTheEndOfTheBody) {
  // A number has no closing mark, so the 3 at the end of the first chunk must wait: the 4 makes it
  // 34, and only the end of the body shows that 34 is complete.
  engine_.On("GET", "/events", Reply::Stream({"1 \"two\" 3", "4"}));
  auto stream = openEvents();
  ASSERT_TRUE(stream);
  Drained got = drain(*stream);
  EXPECT_EQ(got.error, std::nullopt);
  EXPECT_EQ(got.values, (std::vector<boost::json::value>{1, "two", 34}));
}

TEST_F(StreamTest, BodiesWithoutChunks) {
  struct Case {
    std::string name;
    std::string wire;
  };
  // Without a length or chunks the closed connection is the regular end of the body, not an error.
  // In the second case each line is 8 bytes with its newline, which gives the length of 16.
  const std::vector<Case> cases = {
      {"ended by closing",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":1}\n{\"b\":2}\n"},
      {"with a length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n"
                        "{\"a\":1}\n{\"b\":2}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.On("GET", "/events", Reply::Wire(c.wire));
    auto stream = openEvents();
    ASSERT_TRUE(stream);
    Drained got = drain(*stream);
    EXPECT_EQ(got.error, std::nullopt);
    EXPECT_EQ(got.values, (std::vector<boost::json::value>{boost::json::parse(R"({"a":1})"),
                                                           boost::json::parse(R"({"b":2})")}));
  }
}

TEST_F(StreamTest, BrokenStreamsEndWithAnError) {
  struct Case {
    std::string name;
    Reply reply;
    // Whole values that must still be delivered before the error shows.
    size_t valuesBefore;
    std::string error;
  };
  // The first case has only whole values, yet it is an error because the body never reached its
  // proper end. In the fourth the body does end properly, but inside a value, and the message is
  // the same. After malformed text nothing more is decoded: {"c":3} is not counted.
  const std::vector<Case> cases = {
      {"cut between values", Reply::CutStream({"{\"a\":1}\n", "{\"b\":2}\n"}), 2, "unexpected EOF"},
      {"cut inside a value", Reply::CutStream({"{\"a\":1}\n", "{\"b\":"}), 1, "unexpected EOF"},
      // The bytes of a chunk are handed over before the chunk is complete.
      {"cut inside a chunk", Reply::CutStream({"{\"a\":1}\n", "{\"b\":2}"}, Reply::End::kCutInsideChunk), 2,
       "unexpected EOF"},
      {"body ends inside a value", Reply::Stream({"{\"a\":1}\n", "{\"b\":[1,"}), 1, "unexpected EOF"},
      {"malformed", Reply::Stream({"{\"a\":1}\n", "{oops}\n", "{\"c\":3}"}), 1, syntaxErrorText("{oops}")},
      {"malformed one byte at a time", Reply::Stream(onePerByte("{\"a\":1}{\"b\" 2}"), std::chrono::milliseconds(0)),
       1, syntaxErrorText("{\"b\" 2}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.On("GET", "/events", c.reply);
    auto stream = openEvents();
    ASSERT_TRUE(stream);
    Drained got = drain(*stream);
    EXPECT_EQ(got.values.size(), c.valuesBefore);
    // An empty optional never equals a string, so a clean end fails here too.
    EXPECT_EQ(got.error, c.error);
    // A broken stream stays broken.
    auto again = stream->Next();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Message(), c.error);
  }
}

TEST_F(StreamTest, ValuesArriveWhileTheStreamStaysOpen) {
  auto events = StreamHandle::Make();
  engine_.On("GET", "/events", Reply::Held(events));
  auto stream = openEvents();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(events->WaitOpened());

  // Each value is handed over as soon as it is complete, although the body
  // goes on: nothing waits for more bytes or for the end.
  events->Push(R"({"status":"start","id":"c1"})");
  auto first = stream->Next();
  // The && keeps has_value from being asked of a failed result.
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((**first).at("id"), "c1");

  // One push completes the second value and begins the third. The second must come out although
  // the bytes after it are unfinished.
  events->Push(R"({"status":"die","id":"c1"}{"status":"start",)");
  auto second = stream->Next();
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ((**second).at("status"), "die");

  // The third value is whole only if the reader kept the part that came with the previous push.
  events->Push(R"("id":"c2"})");
  auto third = stream->Next();
  ASSERT_TRUE(third.ok() && third->has_value());
  EXPECT_EQ(**third, boost::json::parse(R"({"status":"start","id":"c2"})"));

  events->End();
  auto end = stream->Next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST_F(StreamTest, HeldStreamCutByTheDaemon) {
  auto events = StreamHandle::Make();
  engine_.On("GET", "/events", Reply::Held(events));
  auto stream = openEvents();
  ASSERT_TRUE(stream);
  // Both the bytes and the cut are there before the first read. The whole value must still come
  // out ahead of the error.
  events->Push("{\"a\":1}\n{\"b\":");
  events->Cut();
  Drained got = drain(*stream);
  EXPECT_EQ(got.values.size(), 1u);
  EXPECT_EQ(got.error, "unexpected EOF");
}

TEST_F(StreamTest, CloseReleasesTheConnection) {
  auto events = StreamHandle::Make();
  engine_.On("GET", "/events", Reply::Held(events));
  auto stream = openEvents();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(events->WaitOpened());
  stream->Close();
  // Closing twice must do no harm.
  stream->Close();
  EXPECT_TRUE(events->WaitClientGone());
  auto next = stream->Next();
  ASSERT_FALSE(next.ok());
  // The text differs from that of a broken stream, so a caller can tell its own close from a lost
  // connection.
  EXPECT_EQ(next.error().Message(), "read on closed stream");
}

TEST_F(StreamTest, ManyValuesInOneStream) {
  std::vector<std::string> pieces;
  std::string text;
  constexpr int kValues = 2000;
  // A line is 32 bytes plus the digits of its number: 33 for 0 to 9, 34 for 10 to 99. The first
  // 1000 bytes therefore end inside value 29, which covers bytes 976 to 1009.
  for (int i = 0; i < kValues; ++i) text += R"({"status":"Extracting","id":")" + std::to_string(i) + "\"}\n";
  // Pieces of 1000 bytes, which rarely end where a value ends.
  for (size_t at = 0; at < text.size(); at += 1000) pieces.push_back(text.substr(at, 1000));
  engine_.On("POST", "/images/create", Reply::Stream(pieces, std::chrono::milliseconds(0)));
  auto stream = client_->ImagePull("docker.io/zerevant/portlark");
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  Drained got = drain(**stream);
  EXPECT_EQ(got.error, std::nullopt);
  // Stops the test on a wrong count, so the loop below stays within the vector.
  ASSERT_EQ(got.values.size(), static_cast<size_t>(kValues));
  for (int i = 0; i < kValues; ++i) {
    // The ids show lost, doubled or reordered values. The first mismatch is enough, as the later
    // ones would mostly repeat it.
    if (got.values[i].at("id").as_string() != std::to_string(i)) {
      ADD_FAILURE() << "value " << i << " is " << got.values[i];
      break;
    }
  }
}

}  // namespace
}  // namespace portlark::docker
