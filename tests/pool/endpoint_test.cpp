/*
 * Checks how endpoints are read from text and how lists of them change. Texts go through
 * ParseEndpoint and ready-made values through CheckEndpoint; String must write a form that
 * ParseEndpoint reads back as an equal endpoint. The list tests change an Endpoints through Add
 * and Delete, which both go by Id and act on the first match, and compare it by position with a
 * known order or with a plain model given the same changes. The last test makes such changes
 * through a Balancer while other threads read its snapshots.
 */
#include "pool/endpoint.h"

#include "balancer/balancer.h"
#include "support/int_limits.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace portlark::balancer {
namespace {

// Ten characters out of 35: a to z and 0 to 8. The digit 9 is not among them, so an id holding one
// fails here.
bool isGeneratedId(const std::string& id) {
  if (id.size() != 10) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '8'))) return false;
  }
  return true;
}

TEST(ParseEndpoint, TextForms) {
  struct Case {
    std::string arg;
    std::string ip;
    util::Int port;
    std::optional<std::string> id;  // nullopt: a generated id is expected
    std::string addr;
  };
  const Case cases[] = {
      {"8080", "127.0.0.1", 8080, std::nullopt, "127.0.0.1:8080"},
      {"+8080", "127.0.0.1", 8080, std::nullopt, "127.0.0.1:8080"},
      {"1", "127.0.0.1", 1, std::nullopt, "127.0.0.1:1"},
      {"65535", "127.0.0.1", 65535, std::nullopt, "127.0.0.1:65535"},
      {"10.0.0.5", "10.0.0.5", 80, std::nullopt, "10.0.0.5:80"},
      {"web.example", "web.example", 80, std::nullopt, "web.example:80"},
      {"10.0.0.5:8080", "10.0.0.5", 8080, std::nullopt, "10.0.0.5:8080"},
      {"10.0.0.5:08080", "10.0.0.5", 8080, std::nullopt, "10.0.0.5:8080"},
      {"10.0.0.5:8080:web1", "10.0.0.5", 8080, "web1", "10.0.0.5:8080"},
      {"10.0.0.5:8080:web1:x", "10.0.0.5", 8080, "web1", "10.0.0.5:8080"},
      {":8080", "", 8080, std::nullopt, ":8080"},  // this machine, as the dialler reads it
      {"a:1:", "a", 1, "", "a:1"},  // the third part is empty: an empty id, not a generated one
      {"[::1]:9000", "::1", 9000, std::nullopt, "[::1]:9000"},
      {"[::1]:9000:v6", "::1", 9000, "v6", "[::1]:9000"},
      {"[::1]", "::1", 80, std::nullopt, "[::1]:80"},
      {"[fe80::1%1]:22", "fe80::1%1", 22, std::nullopt, "[fe80::1%1]:22"},
      {"[::ffff:10.0.0.5]:81", "::ffff:10.0.0.5", 81, std::nullopt, "[::ffff:10.0.0.5]:81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("argument \"" + c.arg + "\"");
    auto parsed = ParseEndpoint(c.arg);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    const Endpoint& ep = *parsed;
    EXPECT_EQ(ep.Ip, c.ip);
    EXPECT_EQ(ep.Port, c.port);
    EXPECT_EQ(ep.Addr(), c.addr);
    // This asks whether an id is expected at all, not whether it is empty. The row "a:1:" holds an
    // empty string, so it takes the exact comparison and not the check for a generated id.
    if (c.id) {
      EXPECT_EQ(ep.Id, *c.id);
    } else {
      EXPECT_TRUE(isGeneratedId(ep.Id)) << ep.Id;
    }
  }
}

// Each of these used to be read as some endpoint that no dial could reach
// ("[::1]:9000" as host "[" and port 0); each is now refused with a text
// that names it.
TEST(ParseEndpoint, UndialableTextsAreRefused) {
  // Twenty nines are more than any 64-bit integer holds, so these rows check that a port too long
  // to convert gets the same message as one merely out of range.
  const std::string nines(20, '9');
  struct Case {
    std::string arg;
    std::string error;
  };
  // The error quotes the whole argument first and then the part at fault, with control characters
  // escaped. The row with a NUL gives the length 6 (a, NUL, b, colon, 8, 0), since a string built
  // from the bare literal would stop after the a.
  const Case cases[] = {
      {"", "endpoint \"\": empty"},
      {"host:", "endpoint \"host:\": port \"\" is not a number from 1 to 65535"},
      {":0", "endpoint \":0\": port \"0\" is not a number from 1 to 65535"},
      {"0", "endpoint \"0\": port \"0\" is not a number from 1 to 65535"},
      {"-1", "endpoint \"-1\": port \"-1\" is not a number from 1 to 65535"},
      {"65536", "endpoint \"65536\": port \"65536\" is not a number from 1 to 65535"},
      {nines, "endpoint \"" + nines + "\": port \"" + nines + "\" is not a number from 1 to 65535"},
      {"h:" + nines, "endpoint \"h:" + nines + "\": port \"" + nines + "\" is not a number from 1 to 65535"},
      {"h:-" + nines + ":id", "endpoint \"h:-" + nines + ":id\": port \"-" + nines + "\" is not a number from 1 to 65535"},
      {"[::1]:65536", "endpoint \"[::1]:65536\": port \"65536\" is not a number from 1 to 65535"},
      {"[::1]:", "endpoint \"[::1]:\": port \"\" is not a number from 1 to 65535"},
      {"10.0.0.5:web", "endpoint \"10.0.0.5:web\": port \"web\" is not a number from 1 to 65535"},
      {"10.0.0.5:1.5", "endpoint \"10.0.0.5:1.5\": port \"1.5\" is not a number from 1 to 65535"},
      {"a::", "endpoint \"a::\": an IPv6 address goes in brackets, as in [::1]:80"},
      {"::1", "endpoint \"::1\": an IPv6 address goes in brackets, as in [::1]:80"},
      {"fe80::1:9000", "endpoint \"fe80::1:9000\": an IPv6 address goes in brackets, as in [::1]:80"},
      {"[::1", "endpoint \"[::1\": \"[\" without \"]\""},
      {"[10.0.0.5]:80", "endpoint \"[10.0.0.5]:80\": \"10.0.0.5\" in brackets is not an IPv6 address"},
      {"[]:80", "endpoint \"[]:80\": \"\" in brackets is not an IPv6 address"},
      {"[::1]9000", "endpoint \"[::1]9000\": \"]\" is followed by \"9000\", not by \":\""},
      {"a b:80", "endpoint \"a b:80\": Ip \"a b\" holds a space or a control character"},
      {std::string("a\0b:80", 6), "endpoint \"a\\x00b:80\": Ip \"a\\x00b\" holds a space or a control character"},
      {"a\tb", "endpoint \"a\\tb\": Ip \"a\\tb\" holds a space or a control character"},
      {"h]:80", "endpoint \"h]:80\": Ip \"h]\" is not an IPv6 address"},
  };
  for (const auto& c : cases) {
    // Quoted through util::Quote because some arguments hold a NUL or a tab, which would garble
    // the trace of a failing case.
    SCOPED_TRACE("argument " + util::Quote(c.arg));
    auto parsed = ParseEndpoint(c.arg);
    ASSERT_FALSE(parsed.ok()) << parsed->String();
    EXPECT_EQ(parsed.error().Message(), c.error);
  }
}

// What an update message may add: the same rule as the command line's,
// brackets around an IPv6 address optional.
TEST(CheckEndpoint, PortsAndIps) {
  struct Case {
    std::string name;
    Endpoint ep;
    std::string error;  // empty: accepted
  };
  // Two of the ports look valid once cut to 16 bits: 74537 is 65536 + 9001, and -56535 is 9001 -
  // 65536, so both would become 9001. The range must therefore be checked on the full util::Int.
  // The NUL row gives its length, 13, to keep the text after the NUL.
  const Case cases[] = {
      {"host name", {"a", "web.example", 80}, ""},
      {"first and last port", {"a", "10.0.0.5", 1}, ""},
      {"last port", {"a", "10.0.0.5", 65535}, ""},
      {"empty Ip, this machine", {"a", "", 80}, ""},
      {"IPv6 without brackets", {"a", "::1", 80}, ""},
      {"IPv6 in brackets", {"a", "[::1]", 80}, ""},
      {"IPv6 with a zone", {"a", "fe80::1%2", 80}, ""},
      {"port 0", {"a", "h", 0}, "port 0 is not from 1 to 65535"},
      {"port 74537", {"a", "h", 74537}, "port 74537 is not from 1 to 65535"},
      {"port -56535", {"a", "h", -56535}, "port -56535 is not from 1 to 65535"},
      {"port 65536", {"a", "h", 65536}, "port 65536 is not from 1 to 65535"},
      {"largest Int", {"a", "h", util::kIntMax}, "port " + testing::kIntMaxText + " is not from 1 to 65535"},
      {"NUL", {"a", std::string("10.0.0.5\0evil", 13), 80}, "Ip \"10.0.0.5\\x00evil\" holds a space or a control character"},
      {"space", {"a", "10.0.0.5 ", 80}, "Ip \"10.0.0.5 \" holds a space or a control character"},
      {"DEL", {"a", "h\x7f", 80}, "Ip \"h\\x7f\" holds a space or a control character"},
      {"line feed", {"a", "h\n", 80}, "Ip \"h\\n\" holds a space or a control character"},
      {"colon in a name", {"a", "host:80", 80}, "Ip \"host:80\" is not an IPv6 address"},
      {"bracket left open", {"a", "[::1", 80}, "Ip \"[::1\" is not an IPv6 address"},
      {"IPv4 in brackets", {"a", "[10.0.0.5]", 80}, "Ip \"[10.0.0.5]\" is not an IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = CheckEndpoint(c.ep);
    // An accepted endpoint has no message to compare. For a refused one the text must match
    // exactly, and it lacks the quoted argument that ParseEndpoint puts in front, as there is no
    // argument here.
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().Message();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().Message(), c.error);
    }
  }
}

// A port is from 1 to 65535 on every build: texts at the limits of either
// integer width are refused alike, alone or after a host.
TEST(ParseEndpoint, PortsBeyondTheRangeAreRefusedOnEveryWidth) {
  for (const auto& c : testing::kWidthCases) {
    SCOPED_TRACE(c.text);
    // The reason is the same wherever the number stands; only the argument quoted before it
    // differs between the three forms tried below.
    const std::string why = ": port \"" + c.text + "\" is not a number from 1 to 65535";
    for (const std::string& arg : {c.text, "h:" + c.text + ":id", "[::1]:" + c.text}) {
      auto parsed = ParseEndpoint(arg);
      ASSERT_FALSE(parsed.ok()) << arg;
      EXPECT_EQ(parsed.error().Message(), "endpoint \"" + arg + "\"" + why);
    }
  }
}

TEST(ParseEndpoint, StringFormRoundTrips) {
  // A fixed seed gives the same endpoints on each run, so a failure can be repeated.
  std::mt19937_64 gen(12345);
  // No colon, bracket or space: any of these in a word would change how the text is split or have
  // it refused.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789.-_";
  const std::string ipv6[] = {"::1", "fe80::1%1", "2001:db8::5", "::ffff:10.0.0.5"};
  auto word = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(alphabet[gen() % alphabet.size()]);
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    // Every fifth endpoint has an IPv6 address, which String must put in brackets. The others get
    // a word of 0 to 15 characters, so empty hosts and hosts made of digits come up too; the port
    // and id that follow keep such a host from being read as a port.
    std::string ip = i % 5 == 0 ? ipv6[gen() % std::size(ipv6)] : word(gen() % 16);
    // The id has at least one character and the port runs from 1 to 65535, so the endpoint is
    // always one that ParseEndpoint should accept.
    Endpoint ep{word(1 + gen() % 64), ip, static_cast<util::Int>(1 + gen() % 65535)};
    SCOPED_TRACE(ep.String());
    auto again = ParseEndpoint(ep.String());
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(*again, ep);
  }
  Endpoint web{"web1", "10.0.0.5", 8080};
  EXPECT_EQ(web.String(), "10.0.0.5:8080:web1");
  EXPECT_EQ((Endpoint{"c", "fd00::2", 80}).String(), "[fd00::2]:80:c");
}

TEST(Endpoints, AddReplacesFirstMatchInPlaceElseAppends) {
  Endpoints list;
  list.Add({"a", "10.0.0.1", 1});
  ASSERT_EQ(list.Len(), 1u);
  list.Add({"b", "10.0.0.2", 2});
  list.Add({"c", "10.0.0.3", 3});
  // Id b is already at index 1, so its address changes there and the length stays 3; c does not
  // move.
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

// Deleting an Id that is not there, or from an empty list, changes nothing and is no error. With a
// duplicate Id the second endpoint survives and moves up.
TEST(Endpoints, DeleteRemovesFirstMatchKeepingOrder) {
  struct Case {
    std::string name;
    std::vector<Endpoint> start;
    std::string id;
    std::vector<std::string> addrs;
  };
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

// The list against a plain vector that does what Add and Delete promise, over
// random runs of appends, replacements (duplicate Ids among them) and
// deletions; every state is compared whole, by index and by iteration, and
// copies taken along the way must still show the state they were taken in.
struct ModelList {
  std::vector<Endpoint> items;
  // A plain scan from the front, so the first of several equal Ids is the one replaced, and a new
  // Id goes to the end.
  void Add(const Endpoint& ep) {
    for (auto& e : items) {
      if (e.Id == ep.Id) {
        e = ep;
        return;
      }
    }
    items.push_back(ep);
  }
  void Delete(const std::string& id) {
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (it->Id == id) {
        // The return has to follow at once: erase makes the iterator invalid, and a later endpoint
        // with the same Id must stay.
        items.erase(it);
        return;
      }
    }
  }
};

// Reads the list by length, by iteration and by index, so the ways of access are checked against
// each other as well. The length comes first and stops this function on a mismatch, which keeps
// the index loop within the list. The calling test goes on all the same.
void expectSame(const Endpoints& list, const std::vector<Endpoint>& want) {
  ASSERT_EQ(list.Len(), want.size());
  std::vector<Endpoint> iterated(list.begin(), list.end());
  EXPECT_EQ(iterated, want);
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(list[i], want[i]) << "index " << i;
  }
  EXPECT_EQ(list.empty(), want.empty());
}

TEST(Endpoints, MatchesAPlainListOverRandomChanges) {
  struct Case {
    std::string name;
    size_t initial;   // endpoints given to the constructor
    unsigned idKinds; // Ids are drawn from this many: few means many replacements
    int deletePercent;
    int steps;
    uint64_t seed;
  };
  // The rates decide where a list goes. With 70 percent deletions, about 35 steps in 100 remove an
  // endpoint for certain while the list has any, against at most 30 that append, so it keeps
  // falling back to empty. With 5 Ids and an empty start it never holds more than 5.
  const Case cases[] = {
      {"from empty, few ids", 0, 5, 40, 3000, 1},
      {"from empty, many ids", 0, 5000, 30, 6000, 2},
      {"constructed with duplicate ids", 300, 40, 50, 3000, 3},
      {"shrinking to empty and growing again", 50, 200, 70, 4000, 4},
      {"growing large", 0, 1000000, 10, 8000, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 gen(c.seed);
    auto id = [&] { return "id" + std::to_string(gen() % c.idKinds); };
    ModelList model;
    for (size_t i = 0; i < c.initial; ++i) {
      // Pushed straight into the vector and not through Add, so duplicates stay: 300 endpoints
      // drawn from 40 Ids must repeat some, and the constructor has to keep them all in order.
      model.items.push_back({id(), "10.0." + std::to_string(i % 256) + ".1", static_cast<util::Int>(i)});
    }
    Endpoints list(model.items);
    expectSame(list, model.items);

    // Each copy is kept beside the model's contents at that moment and compared only after the
    // last step, when the list it came from has changed many times.
    std::vector<std::pair<Endpoints, std::vector<Endpoint>>> copies;
    for (int step = 0; step < c.steps; ++step) {
      if (static_cast<int>(gen() % 100) < c.deletePercent) {
        // Half of the deletions aim at an Id in the list, the first of
        // duplicates included; the rest at any Id, often absent.
        std::string victim = !model.items.empty() && gen() % 2 ? model.items[gen() % model.items.size()].Id : id();
        model.Delete(victim);
        list.Delete(victim);
      } else {
        Endpoint ep{id(), "h" + std::to_string(step), static_cast<util::Int>(step)};
        model.Add(ep);
        list.Add(ep);
      }
      // The length is compared at every step, being cheap; the contents, which take a pass over
      // the whole list, at every 499th step and at the end. A wrong length ends the test, since
      // later steps would only repeat the error.
      ASSERT_EQ(list.Len(), model.items.size()) << "step " << step;
      if (step % 97 == 0) copies.emplace_back(list, model.items);
      if (step % 499 == 0) expectSame(list, model.items);
    }
    expectSame(list, model.items);
    for (const auto& [copy, want] : copies) expectSame(copy, want);
  }
}

TEST(Endpoints, ReplacingKeepsThePlaceAndDeletingTheOrder) {
  // Replacements and deletions in the middle of a long list, checked by
  // position against the order the list was built in.
  std::vector<Endpoint> start;
  // Id, index and port agree at the start, so e500 sits at index 500 and any shift shows at once.
  for (int i = 0; i < 1000; ++i) start.push_back({"e" + std::to_string(i), "h", i});
  Endpoints list(start);
  list.Add({"e500", "new", 5000});
  EXPECT_EQ(list[500], (Endpoint{"e500", "new", 5000}));
  list.Delete("e10");
  EXPECT_EQ(list[9].Id, "e9");
  EXPECT_EQ(list[10].Id, "e11");
  // Deleting e10 moved everything after it down by one, so the replaced e500 is now at 499 with
  // its new contents.
  EXPECT_EQ(list[499], (Endpoint{"e500", "new", 5000}));
  list.Add({"e10", "back", 10});  // no longer present: appended at the end
  // 1000 less the deleted one plus the one added. e999 had moved to 998, which leaves index 999
  // for the returning e10.
  EXPECT_EQ(list.Len(), 1000u);
  EXPECT_EQ(list[999].Id, "e10");
  EXPECT_EQ(list[998].Id, "e999");
}

// Deleting b and adding it again gives a, c, b. That must equal a list constructed in this order,
// so the way a list came about does not count, while another order or a missing last endpoint
// makes it unequal.
TEST(Endpoints, EqualityIsByContentAndOrder) {
  Endpoints built;
  built.Add({"a", "h", 1});
  built.Add({"b", "h", 2});
  built.Add({"c", "h", 3});
  built.Delete("b");
  built.Add({"b", "h", 2});
  EXPECT_EQ(built, Endpoints({{"a", "h", 1}, {"c", "h", 3}, {"b", "h", 2}}));
  EXPECT_FALSE(built == Endpoints({{"a", "h", 1}, {"b", "h", 2}, {"c", "h", 3}}));
  EXPECT_FALSE(built == Endpoints({{"a", "h", 1}, {"c", "h", 3}}));
  EXPECT_EQ(Endpoints(), Endpoints(std::vector<Endpoint>{}));
}

// A writer moves a window over the Ids while readers take snapshots and
// destinations: every snapshot must be one whole state the writer published
// (a run of consecutive Ids, in order), stay that state while it is read
// again, and every destination must name an endpoint that was in the list.
TEST(BalancerList, SnapshotsStayWholeWhileChangesHappen) {
  constexpr int kWindow = 64;
  constexpr int kChanges = 5000;
  std::vector<Endpoint> start;
  for (int i = 0; i < kWindow; ++i) start.push_back({"e" + std::to_string(i), "h", i});
  auto lb = Balancer::New(0, Endpoints(start), "round_robin");
  // Shared between the writer and four readers, hence atomic. Readers only count what is wrong,
  // and the checks on the counts run in the test's own thread after the join.
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};

  auto reader = [&] {
    while (!done.load()) {
      Endpoints snap = lb->Snapshot();
      std::vector<int64_t> first;
      for (const auto& ep : snap) first.push_back(ep.Port);
      // The writer adds before it deletes, so a published list has 64 endpoints or, between the
      // two calls, 65. Any other length means a state that was never published.
      bool whole = first.size() == static_cast<size_t>(kWindow) || first.size() == kWindow + 1u;
      for (size_t i = 1; whole && i < first.size(); ++i) whole = first[i] == first[i - 1] + 1;
      // Ports in sequence are not enough: each Id must also match the port beside it, or an
      // endpoint may have been put together from two.
      for (size_t i = 0; whole && i < first.size(); ++i) whole = snap[i].Id == "e" + std::to_string(first[i]);
      // A second pass over the same snapshot, while the writer goes on, must give the same ports
      // as the first.
      std::vector<int64_t> again;
      for (const auto& ep : snap) again.push_back(ep.Port);
      if (!whole || again != first) bad++;
      auto dest = lb->NextDestination();
      // Searching from position 0 makes rfind a test for the prefix "h:", the host that all the
      // endpoints share.
      if (!dest || dest->rfind("h:", 0) != 0) bad++;
      reads++;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);
  for (int n = kWindow; n < kWindow + kChanges; ++n) {
    lb->AddEndpoint({"e" + std::to_string(n), "h", n});
    // When n is added, n - 64 leaves, so the window moves by one: the first round adds e64 and
    // removes e0.
    lb->DeleteEndpoint("e" + std::to_string(n - kWindow));
  }
  // Set only after the last change, so the readers run alongside the writer for its whole course
  // and then leave their loops to be joined.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Without a single read, a count of no bad ones would prove nothing.
  EXPECT_GT(reads.load(), 0);
  // The last state: the window's final position.
  Endpoints last = lb->Snapshot();
  ASSERT_EQ(last.Len(), static_cast<size_t>(kWindow));
  // The last round has n = 5063 and removes e4999, so the ports left run from 5000 to 5063.
  EXPECT_EQ(last[0].Port, kChanges);
  EXPECT_EQ(last[kWindow - 1].Port, kChanges + kWindow - 1);
}

}  // namespace
}  // namespace portlark::balancer
