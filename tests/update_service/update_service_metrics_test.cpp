// GET /metrics on the update service: who may read it, what it answers to
// other methods, and the count of the service's own answers it shows.
#include "update_service/update_service.h"

#include "balancer/balancer.h"
#include "update_service_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

namespace portlark::balancer::updatetest {
namespace {

constexpr const char* kToken = "page-token";

// The value of the one sample `series` (name and labels as written).
std::optional<std::string> sampleOf(const std::string& page, const std::string& series) {
  // The leading line feed ties the match to the start of a line and the trailing space ends the
  // name, so "portlark_endpoints" matches neither a comment line that mentions it nor a longer
  // name that begins with it. A sample on the first line is found only if the caller puts a line
  // feed before the page.
  const std::string start = "\n" + series + " ";
  auto at = page.find(start);
  if (at == std::string::npos) return std::nullopt;
  at += start.size();
  // On a last line without a line feed, find gives npos and the huge count is cut to what is left
  // of the page.
  return page.substr(at, page.find('\n', at) - at);
}

TEST(UpdateServiceMetrics, OnlyGetAndHeadAreAnsweredAndTheTokenHolds) {
  const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::string method, target, headers, body;
    std::string status;  // the status line
    bool page;           // the answer carries the page
  };
  // The refused POST and PUT carry valid additions, so the unchanged list shows they were not
  // applied. "/metrics?name=x" gets the page and "/metricsx" does not: the query is ignored, but
  // the path must match whole.
  const Case cases[] = {
      {"get", std::nullopt, "GET", "/metrics", "", "", "HTTP/1.1 200 OK", true},
      {"get with a query", std::nullopt, "GET", "/metrics?name=x", "", "", "HTTP/1.1 200 OK", true},
      {"post", std::nullopt, "POST", "/metrics", "", addition("c"), "HTTP/1.1 405 Method Not Allowed", false},
      {"put", std::nullopt, "PUT", "/metrics", "", addition("c"), "HTTP/1.1 405 Method Not Allowed", false},
      {"delete", std::nullopt, "DELETE", "/metrics", "", "", "HTTP/1.1 405 Method Not Allowed", false},
      {"a longer path keeps its answer", std::nullopt, "GET", "/metricsx", "", "", "HTTP/1.1 400 Bad Request", false},
      {"get without the token", kToken, "GET", "/metrics", "", "", "HTTP/1.1 401 Unauthorized", false},
      {"get with a wrong token", kToken, "GET", "/metrics", "Authorization: Bearer nope\r\n", "",
       "HTTP/1.1 401 Unauthorized", false},
      {"get with the token", kToken, "GET", "/metrics", bearer, "", "HTTP/1.1 200 OK", true},
      {"post with the token", kToken, "POST", "/metrics", bearer, addition("c"), "HTTP/1.1 405 Method Not Allowed",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, since the token is fixed when it is built; nullopt asks for
    // none.
    ServedBalancer served(c.token);
    ASSERT_NE(served.Port(), 0);
    const Endpoints before = served.Pool().Snapshot();
    Client client(served.Port());
    // requestTo takes the body before the headers, the reverse of their order in Case.
    const std::string answer = withoutDate(client.Exchange(requestTo(c.method, c.target, c.body, c.headers)));
    EXPECT_EQ(statusLine(answer), c.status) << answer;
    EXPECT_EQ(served.Pool().Snapshot(), before) << "nothing changes";
    if (c.status.ends_with("405 Method Not Allowed")) {
      EXPECT_EQ(answer, kMethodNotAllowed);
    }
    if (!c.page) continue;
    const std::string body = bodyOf(answer);
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                      "X-Content-Type-Options: nosniff\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(sampleOf("\n" + body, R"(portlark_endpoint_open_connections{id="a",address="10.0.0.1",port="81"})"),
              "0");
    EXPECT_EQ(sampleOf(body, "portlark_endpoints"), "2");
    // HEAD: the same head, without the page; the connection stays in step.
    client.Send(requestTo("HEAD", c.target, "", c.headers));
    // Without the flag, Receive would wait for the body that a Content-Length announces.
    const std::string head = withoutDate(client.Receive(/*head=*/true));
    // Compared only up to Content-Length: the GET just answered is itself counted on the page, so
    // its length may differ by now.
    EXPECT_EQ(head.substr(0, head.find("Content-Length")), answer.substr(0, answer.find("Content-Length")));
    // Any body bytes sent after the HEAD answer would be read here in place of the status line.
    EXPECT_EQ(statusLine(client.Exchange(requestTo("GET", "/endpoints", "", c.headers))), "HTTP/1.1 200 OK");
  }
}

// Every request the service answers is counted by its status, the page's
// own request among them.
TEST(UpdateServiceMetrics, TheServicesAnswersAreCountedByStatus) {
  // Braces are needed: with parentheses this would declare a function with a parameter named
  // kToken.
  ServedBalancer served{std::string(kToken)};
  ASSERT_NE(served.Port(), 0);
  const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
  Client client(served.Port());
  // Distinct ids, so each addition lengthens the list instead of replacing an entry.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(statusLine(client.Exchange(requestTo("POST", "/", addition("n" + std::to_string(i)), bearer))),
              "HTTP/1.1 200 OK");
  }
  EXPECT_EQ(statusLine(client.Exchange(requestTo("POST", "/", "{", bearer))), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(statusLine(client.Exchange(requestTo("PUT", "/endpoints", "", bearer))),
            "HTTP/1.1 405 Method Not Allowed");
  // A second connection without the token: its 401 must show up in the same counts that the first
  // one reads.
  Client stranger(served.Port());
  EXPECT_EQ(statusLine(stranger.Exchange(requestTo("GET", "/metrics", ""))), "HTTP/1.1 401 Unauthorized");

  const std::string page = "\n" + bodyOf(client.Exchange(requestTo("GET", "/metrics", "", bearer)));
  struct Want {
    const char* code;
    const char* count;
  };
  // 200 is the three additions plus this page's own request, 3 + 1 = 4. No request here is
  // answered 431, yet its sample must be present as "0"; a missing one would give nullopt and
  // fail.
  const Want wants[] = {{"200", "4"}, {"400", "1"}, {"401", "1"}, {"405", "1"}, {"431", "0"}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.code);
    EXPECT_EQ(sampleOf(page, std::string("portlark_update_requests_total{code=\"") + w.code + "\"}"), w.count)
        << page;
  }
  // The two endpoints at the start plus n0, n1 and n2; the refused "{" added nothing.
  EXPECT_EQ(sampleOf(page, "portlark_endpoints"), "5");
}

}  // namespace
}  // namespace portlark::balancer::updatetest
