// Who may use the update service (the token), and what it tells of the
// pool (GET /endpoints).
#include "update_service/update_service.h"

#include "balancer/balancer.h"
#include "pool/endpoint_health.h"
#include "update_service/message.h"
#include "update_service_fixture.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace portlark::balancer::updatetest {
namespace {

namespace json = boost::json;

constexpr const char* kToken = "s3cret-token";

bool hasId(const Endpoints& endpoints, const std::string& id) {
  for (const auto& ep : endpoints) {
    if (ep.Id == id) return true;
  }
  return false;
}

const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "WWW-Authenticate: Bearer\r\n"
    "Content-Length: 13\r\n"
    "\r\n"
    "Unauthorized\n";

// Each row on a fresh service: a refusal changes nothing, an accepted POST
// adds its endpoint, and a refused request without a body leaves the
// connection open for the next.
TEST(UpdateServiceToken, OnlyRequestsThatCarryTheTokenAreServed) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    const char* method;
    const char* target;
    std::optional<std::string> authorization;  // the header's value
    int status;
  };
  const Case cases[] = {
      {"post without a header", kToken, "POST", "/", std::nullopt, 401},
      {"post with another scheme", kToken, "POST", "/", std::string("Basic ") + kToken, 401},
      {"post with the scheme glued to the token", kToken, "POST", "/", std::string("Bearer") + kToken, 401},
      {"post with the scheme alone", kToken, "POST", "/", "Bearer", 401},
      {"post with an empty token", kToken, "POST", "/", "Bearer ", 401},
      {"post with a wrong token of the same length", kToken, "POST", "/", "Bearer s3cret-tokeN", 401},
      {"post with a shorter token", kToken, "POST", "/", "Bearer s3cret", 401},
      {"post with a longer token", kToken, "POST", "/", std::string("Bearer ") + kToken + "x", 401},
      {"post with the token in the scheme's place", kToken, "POST", "/", kToken, 401},
      {"post with the token", kToken, "POST", "/", std::string("Bearer ") + kToken, 200},
      {"scheme in any case, spaces after it", kToken, "POST", "/", std::string("bEARER   ") + kToken, 200},
      {"get without a header", kToken, "GET", "/endpoints", std::nullopt, 401},
      {"get with a wrong token", kToken, "GET", "/endpoints", "Bearer nope", 401},
      {"get with the token", kToken, "GET", "/endpoints", std::string("Bearer ") + kToken, 200},
      {"get elsewhere with the token keeps its answer", kToken, "GET", "/", std::string("Bearer ") + kToken, 400},
      {"get elsewhere without it is refused", kToken, "GET", "/", std::nullopt, 401},
      {"no token: post without a header", std::nullopt, "POST", "/", std::nullopt, 200},
      {"no token: post with any header", std::nullopt, "POST", "/", "Bearer whatever", 200},
      {"no token: get without a header", std::nullopt, "GET", "/endpoints", std::nullopt, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ServedBalancer served(c.token);
    ASSERT_NE(served.Port(), 0);
    const Endpoints before = served.Pool().Snapshot();
    const std::string method = c.method;
    const std::string body = method == "POST" ? addition("c") : "";
    const std::string headers = c.authorization ? "Authorization: " + *c.authorization + "\r\n" : "";

    Client client(served.Port());
    const std::string answer = withoutDate(client.Exchange(requestTo(method, c.target, body, headers)));
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 " + std::to_string(c.status) + (c.status == 401   ? " Unauthorized"
                                                                            : c.status == 400 ? " Bad Request"
                                                                                              : " OK"))
        << answer;
    if (c.status == 401) {
      const bool closes = !body.empty();  // its body is never read
      EXPECT_EQ(answer, closes ? std::regex_replace(kUnauthorized, std::regex("\r\n\r\n"), "\r\nConnection: close\r\n\r\n")
                               : kUnauthorized);
      EXPECT_EQ(served.Pool().Snapshot(), before);
      EXPECT_TRUE(log.Has("update service: refused 1 request(s) without the update token"));
      if (closes) {
        EXPECT_TRUE(client.ClosedByServer());
      } else {
        // The connection goes on: the next request is answered too.
        EXPECT_EQ(statusLine(client.Exchange(requestTo("GET", "/endpoints", "", headers))),
                  "HTTP/1.1 401 Unauthorized");
      }
    } else {
      EXPECT_EQ(hasId(served.Pool().Snapshot(), "c"), method == "POST" && c.status == 200);
      EXPECT_FALSE(log.Has("refused"));
    }
  }
}

// A stranger cannot hold a place with a body: the head alone is answered,
// with no interim answer first, and the connection is closed.
TEST(UpdateServiceToken, RefusalComesBeforeALargeBodyIsSent) {
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"a gigabyte declared",
       "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000000\r\n\r\n"},
      {"a gigabyte declared, waiting for 100 Continue",
       "POST / HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 1000000000\r\n\r\n"},
      {"chunked", "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"a wrong token and a gigabyte",
       "POST / HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer guess\r\nContent-Length: 1000000000\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ServedBalancer served{std::string(kToken)};
    ASSERT_NE(served.Port(), 0);
    const Endpoints before = served.Pool().Snapshot();
    Client client(served.Port());
    client.Send(c.head);
    const std::string answer = client.Receive();
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 401 Unauthorized") << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_EQ(served.Pool().Snapshot(), before);
    // Its place is free again.
    bool freed = false;
    for (int i = 0; i < 500 && !freed; ++i) {
      freed = served.Server().ConnectionsForTesting().open == 0;
      if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(freed);
  }
}

// An answer that ends the connection before the request was read whole
// reaches a client that has sent its whole body and reads only later: the
// service drains what came before it closes, since a close over unread
// bytes resets the connection, and on Windows the reset throws away what
// the client has not read yet. The place is free again soon after.
TEST(UpdateServiceToken, AnswerThatEndsTheConnectionEarlyIsNotLostToAReset) {
  const std::string body(32 * 1024, 'x');
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"refused, with its body sent",
       "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       "HTTP/1.1 401 Unauthorized"},
      {"not HTTP, with more behind it", "NOT HTTP\r\n\r\n" + body, "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ServedBalancer served{std::string(kToken)};
    ASSERT_NE(served.Port(), 0);
    Client client(served.Port());
    client.Send(c.request);
    // Long enough for the service to answer and close before a byte is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string answer = client.Receive();
    EXPECT_EQ(statusLine(answer), c.status) << answer;
    EXPECT_TRUE(client.ClosedByServer());
    bool freed = false;
    for (int i = 0; i < 500 && !freed; ++i) {
      freed = served.Server().ConnectionsForTesting().open == 0;
      if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(freed);
  }
}

// Every refusal is counted, and a flood of them writes a line a second at
// most: the first at once, the rest with the next line.
TEST(UpdateServiceToken, RefusalsAreLoggedAtMostOnceASecond) {
  LogCapture log;
  ServedBalancer served{std::string(kToken)};
  ASSERT_NE(served.Port(), 0);
  const auto start = std::chrono::steady_clock::now();
  Client client(served.Port());
  constexpr int kBurst = 20;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(statusLine(client.Exchange(requestTo("GET", "/endpoints", ""))), "HTTP/1.1 401 Unauthorized");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(statusLine(client.Exchange(requestTo("GET", "/", ""))), "HTTP/1.1 401 Unauthorized");
  const auto elapsed = std::chrono::steady_clock::now() - start;

  static const std::regex kLine("update service: refused ([0-9]+) request\\(s\\) without the update token");
  std::vector<int> counts;
  for (const auto& line : log.Lines()) {
    std::smatch m;
    if (std::regex_search(line, m, kLine)) counts.push_back(std::stoi(m[1].str()));
  }
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.front(), 1);
  int total = 0;
  for (int n : counts) total += n;
  EXPECT_EQ(total, kBurst + 1);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  EXPECT_GE(counts.size(), 2u);
  EXPECT_LE(counts.size(), static_cast<size_t>(seconds) + 1);
}

TEST(UpdateServiceToken, TokensThatCannotBeSentAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the token, or the start of the error
    bool ok;
  };
  const Case cases[] = {
      {"plain", "abc", "abc", true},
      {"spaces and tabs around it are dropped", " \tabc \t", "abc", true},
      {"a space inside stays", "a b", "a b", true},
      {"bytes beyond ASCII", "t\xc3\xb6ken", "t\xc3\xb6ken", true},
      {"empty", "", "PORTLARK_UPDATE_TOKEN is empty", false},
      {"spaces alone", "   ", "PORTLARK_UPDATE_TOKEN is empty", false},
      {"tab alone", "\t", "PORTLARK_UPDATE_TOKEN is empty", false},
      {"tab inside", "a\tb", "PORTLARK_UPDATE_TOKEN holds a control character", false},
      {"newline", "abc\n", "PORTLARK_UPDATE_TOKEN holds a control character", false},
      {"carriage return inside", "a\rb", "PORTLARK_UPDATE_TOKEN holds a control character", false},
      {"NUL", std::string("a\0b", 3), "PORTLARK_UPDATE_TOKEN holds a control character", false},
      {"DEL", "a\x7f", "PORTLARK_UPDATE_TOKEN holds a control character", false},
      {"escape", "\x1b[31m", "PORTLARK_UPDATE_TOKEN holds a control character", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ReadUpdateToken(c.text);
    ASSERT_EQ(read.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*read, c.want);
    } else {
      EXPECT_EQ(read.error().Message().rfind(c.want, 0), 0u) << read.error().Message();
    }
  }
}

// The list as the POSTs write it, in order, the set-aside endpoint marked;
// each element read back as a message's endpoint is the endpoint itself.
TEST(UpdateServiceEndpoints, GetAnswersThePoolWithSetAsideEndpointsMarked) {
  ServedBalancer served(std::nullopt);
  ASSERT_NE(served.Port(), 0);
  Client client(served.Port());
  // An id that needs escaping, added the way the monitor adds endpoints.
  const std::string odd = R"({"Endpoint":{"Id":"q\"<\u00e9>","Ip":"10.0.0.3","Port":83}})";
  ASSERT_EQ(withoutDate(client.Exchange(post(odd))), kOk);
  const util::Error why("connect: refused");
  for (uint32_t i = 0; i < kFailuresToSetAside; ++i) {
    served.Pool().Health().Dialled("10.0.0.2:82", false, DialOutcome::kFailed, &why);
  }
  // One failure sets nothing aside.
  served.Pool().Health().Dialled("10.0.0.1:81", false, DialOutcome::kFailed, &why);

  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {{"plain", "/endpoints"}, {"with a query", "/endpoints?pretty=1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = withoutDate(client.Exchange(requestTo("GET", c.target, "")));
    ASSERT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
    const std::string body = bodyOf(answer);
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Content-Type-Options: nosniff\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n');
    json::value list = json::parse(body);
    ASSERT_TRUE(list.is_array()) << body;
    const json::value want = json::parse(
        R"([{"Id":"a","Ip":"10.0.0.1","Port":81,"SetAside":false},)"
        R"({"Id":"b","Ip":"10.0.0.2","Port":82,"SetAside":true},)"
        R"({"Id":"q\"<\u00e9>","Ip":"10.0.0.3","Port":83,"SetAside":false}])");
    EXPECT_EQ(list, want) << body;
    const Endpoints pool = served.Pool().Snapshot();
    ASSERT_EQ(list.as_array().size(), pool.Len());
    size_t i = 0;
    for (const auto& ep : pool) {
      SCOPED_TRACE(ep.String());
      auto message = ParseMessage(R"({"Endpoint":)" + json::serialize(list.as_array()[i++]) + "}");
      ASSERT_TRUE(message.ok()) << message.error().Message();
      EXPECT_EQ(message->Endpoint, ep);
    }
  }

  // HEAD: the same head, no body; the connection stays in step.
  const std::string get = withoutDate(client.Exchange(requestTo("GET", "/endpoints", "")));
  client.Send(requestTo("HEAD", "/endpoints", ""));
  const std::string head = withoutDate(client.Receive(/*head=*/true));
  EXPECT_EQ(head, get.substr(0, get.find("\r\n\r\n") + 4));
  EXPECT_EQ(withoutDate(client.Exchange(post(addition("d")))), kOk);
  EXPECT_NE(bodyOf(client.Exchange(requestTo("GET", "/endpoints", ""))).find(R"("Id":"d")"), std::string::npos);
}

// /endpoints only tells: a change sent there is refused and changes
// nothing, while every other path keeps its answers.
TEST(UpdateServiceEndpoints, OnlyGetAndHeadAreAnsweredThere) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    std::string want;
    bool changes;
  };
  const Case cases[] = {
      {"post there", "POST", "/endpoints", addition("c"), kMethodNotAllowed, false},
      {"put there", "PUT", "/endpoints", addition("c"), kMethodNotAllowed, false},
      {"delete there", "DELETE", "/endpoints", "", kMethodNotAllowed, false},
      {"patch there", "PATCH", "/endpoints", addition("c"), kMethodNotAllowed, false},
      {"options there", "OPTIONS", "/endpoints", "", kMethodNotAllowed, false},
      {"methods are case-sensitive", "get", "/endpoints", "", kMethodNotAllowed, false},
      {"post elsewhere still updates", "POST", "/anything", addition("c"), kOk, true},
      {"get of the root", "GET", "/", "", kBadRequest, false},
      {"get of a longer path", "GET", "/endpointsx", "", kBadRequest, false},
      {"get below it", "GET", "/endpoints/a", "", kBadRequest, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedBalancer served(std::nullopt);
    ASSERT_NE(served.Port(), 0);
    const Endpoints before = served.Pool().Snapshot();
    Client client(served.Port());
    EXPECT_EQ(withoutDate(client.Exchange(requestTo(c.method, c.target, c.body))), c.want);
    EXPECT_EQ(hasId(served.Pool().Snapshot(), "c"), c.changes);
    if (!c.changes) {
      EXPECT_EQ(served.Pool().Snapshot(), before);
    }
    // Still in step for the next request.
    EXPECT_EQ(statusLine(client.Exchange(requestTo("GET", "/endpoints", ""))), "HTTP/1.1 200 OK");
  }
}

}  // namespace
}  // namespace portlark::balancer::updatetest
