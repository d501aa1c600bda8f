// What an endpoint receives with and without the PROXY protocol header: a
// fake endpoint on loopback reads the header the way a server of the
// protocol would and checks it names the client and the port it dialled.
#include "balancer/balancer.h"
#include "forwarding/proxy_protocol.h"

#include "support/loopback.h"
#include "util/os.h"
#include "util/util.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace portlark::balancer {
namespace {

using namespace std::string_literals;
using testing::Conn;
using testing::End;
using testing::LogCapture;
using testing::RunningBalancer;
using testing::TestListener;

// What a header says, read back from the bytes an endpoint received.
struct Parsed {
  std::string family;  // "TCP4" or "TCP6", as version 1 names them
  std::string client;
  uint16_t clientPort = 0;
  std::string listener;
  uint16_t listenerPort = 0;
  std::string rest;  // what came after the header
};

std::optional<uint16_t> portOf(const std::string& text) {
  auto n = util::ParseInt(text);
  if (!n.ok() || *n < 0 || *n > 65535 || text.empty() || text[0] == '+' || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(*n);
}

std::optional<Parsed> parseV1(const std::string& in) {
  size_t end = in.find("\r\n");
  if (!in.starts_with("PROXY ") || end == std::string::npos || end > 107) return std::nullopt;
  std::vector<std::string> fields;
  for (size_t at = 6; at <= end;) {
    size_t space = std::min(in.find(' ', at), end);
    fields.push_back(in.substr(at, space - at));
    at = space + 1;
  }
  if (fields.size() != 5) return std::nullopt;
  auto from = portOf(fields[3]), to = portOf(fields[4]);
  if (!from || !to) return std::nullopt;
  return Parsed{fields[0], fields[1], *from, fields[2], *to, in.substr(end + 2)};
}

// The address of `Address`'s family held in `in` from `at` on.
template <class Address>
std::string addressAt(const std::string& in, size_t at) {
  typename Address::bytes_type bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(in[at + i]);
  return Address(bytes).to_string();
}

std::optional<Parsed> parseV2(const std::string& in) {
  const std::string signature = "\r\n\r\n\0\r\nQUIT\n"s;
  if (in.size() < 16 || in.compare(0, 12, signature) != 0 || in[12] != '\x21') return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(in[i])); };
  size_t length = byte(14) << 8 | byte(15);
  if (in.size() < 16 + length) return std::nullopt;
  std::string rest = in.substr(16 + length);
  auto port = [&](size_t i) { return static_cast<uint16_t>(byte(i) << 8 | byte(i + 1)); };
  if (in[13] == '\x11' && length == 12) {
    return Parsed{"TCP4", addressAt<boost::asio::ip::address_v4>(in, 16), port(24),
                  addressAt<boost::asio::ip::address_v4>(in, 20), port(26), rest};
  }
  if (in[13] == '\x21' && length == 36) {
    return Parsed{"TCP6", addressAt<boost::asio::ip::address_v6>(in, 16), port(48),
                  addressAt<boost::asio::ip::address_v6>(in, 32), port(50), rest};
  }
  return std::nullopt;
}

std::optional<Parsed> parse(ProxyProtocol version, const std::string& in) {
  return version == ProxyProtocol::kV1 ? parseV1(in) : parseV2(in);
}

// Reads a header alone, as a server of the protocol does before it reads
// the stream: version 1 up to its line end, version 2 by its length.
std::string readHeader(ProxyProtocol version, Conn& conn) {
  std::string in;
  if (version == ProxyProtocol::kV1) {
    while (in.size() < 108 && !in.ends_with("\r\n")) {
      std::string byte = conn.Read(1);
      if (byte.empty()) break;
      in += byte;
    }
    return in;
  }
  in = conn.Read(16);
  if (in.size() < 16) return in;
  size_t length = static_cast<unsigned char>(in[14]) << 8 | static_cast<unsigned char>(in[15]);
  return in + conn.Read(length);
}

// Checks that `received` opens with one header of `version` naming
// `client`'s own address and port and the balancer's port on `host`, and
// is followed by exactly `bytes`.
void expectHeaderThen(ProxyProtocol version, const std::string& received, const std::string& host, const Conn& client,
                      uint16_t balancerPort, const std::string& bytes) {
  auto state = testing::StateOf(client.fd());
  ASSERT_TRUE(state.has_value());
  auto p = parse(version, received);
  ASSERT_TRUE(p.has_value()) << "no header of the version in \"" << received << "\"";
  EXPECT_EQ(p->family, host.find(':') == std::string::npos ? "TCP4" : "TCP6");
  EXPECT_EQ(p->client, host);
  EXPECT_EQ(p->clientPort, state->localPort);
  EXPECT_EQ(p->listener, host);
  EXPECT_EQ(p->listenerPort, balancerPort);
  EXPECT_EQ(p->rest, bytes) << "one header, then the client's bytes alone";
}

class ProxyProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { util::IgnoreBrokenPipe(); }
};

TEST_F(ProxyProtocolTest, TheEndpointGetsTheHeaderBeforeTheClientsBytesOnlyWhenAsked) {
  struct Case {
    const char* name;
    ProxyProtocol version;
    const char* host;  // of the client, the balancer and the endpoint alike
  };
  const Case cases[] = {
      {"off, IPv4", ProxyProtocol::kOff, "127.0.0.1"}, {"off, IPv6", ProxyProtocol::kOff, "::1"},
      {"v1, IPv4", ProxyProtocol::kV1, "127.0.0.1"},   {"v1, IPv6", ProxyProtocol::kV1, "::1"},
      {"v2, IPv4", ProxyProtocol::kV2, "127.0.0.1"},   {"v2, IPv6", ProxyProtocol::kV2, "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestListener endpoint(c.host);
    RunningBalancer lb(Endpoints({endpoint.Endpoint("e")}), "random", 0, c.version);
    ASSERT_TRUE(lb.Listening());
    Conn client = Conn::Dial(lb.Port(), c.host);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.SendAll("hello"));
    client.ShutdownWrite();
    Conn conn = endpoint.Accept();
    ASSERT_TRUE(conn.valid());
    End how = End::kTimeout;
    std::string received = conn.ReadToEnd(&how);
    EXPECT_EQ(how, End::kEof) << testing::EndName(how);
    if (c.version == ProxyProtocol::kOff) {
      EXPECT_EQ(received, "hello");
    } else {
      expectHeaderThen(c.version, received, c.host, client, lb.Port(), "hello");
    }
    // The way back is untouched.
    ASSERT_TRUE(conn.SendAll("bye"));
    conn.ShutdownWrite();
    EXPECT_EQ(client.ReadToEnd(&how), "bye");
  }
}

// A client that sends nothing still has its header sent at once: a server
// that speaks first (SMTP, SSH) learns the client before it greets.
TEST_F(ProxyProtocolTest, TheHeaderDoesNotWaitForTheClientsFirstByte) {
  for (ProxyProtocol version : {ProxyProtocol::kV1, ProxyProtocol::kV2}) {
    SCOPED_TRACE(std::string(ProxyProtocolName(version)));
    TestListener endpoint;
    RunningBalancer lb(Endpoints({endpoint.Endpoint("e")}), "random", 0, version);
    Conn client = Conn::Dial(lb.Port());
    ASSERT_TRUE(client.valid());
    Conn conn = endpoint.Accept();
    ASSERT_TRUE(conn.valid());
    std::string received = readHeader(version, conn);
    ASSERT_TRUE(parse(version, received).has_value()) << "the header waited for the client: \"" << received << "\"";
    ASSERT_TRUE(conn.SendAll("220 ready\r\n"));
    EXPECT_EQ(client.Read(11), "220 ready\r\n");
    ASSERT_TRUE(client.SendAll("hello"));
    client.ShutdownWrite();
    received += conn.ReadToEnd(nullptr);
    expectHeaderThen(version, received, "127.0.0.1", client, lb.Port(), "hello");
  }
}

// Ports nobody listens on: taken from the system, then let go.
Endpoint refusing(const std::string& id) {
  auto port = util::RandomPort();
  EXPECT_TRUE(port.ok());
  return {id, "127.0.0.1", port.ok() ? *port : 1};
}

// A dial that is refused sent nothing, so the endpoint tried next gets the
// one header, not one per try.
TEST_F(ProxyProtocolTest, ARetriedDialSendsTheHeaderOnceToTheEndpointThatAnswers) {
  for (ProxyProtocol version : {ProxyProtocol::kV1, ProxyProtocol::kV2}) {
    SCOPED_TRACE(std::string(ProxyProtocolName(version)));
    LogCapture log;
    TestListener endpoint;
    Endpoint refused = refusing("refused");
    // In turn, so every second client is sent to the refusing endpoint
    // first, until it is set aside.
    RunningBalancer lb(Endpoints({refused, endpoint.Endpoint("e")}), "round_robin", 0, version);
    constexpr int kClients = 4;
    for (int i = 0; i < kClients; ++i) {
      SCOPED_TRACE(i);
      Conn client = Conn::Dial(lb.Port());
      ASSERT_TRUE(client.valid());
      ASSERT_TRUE(client.SendAll("hello"));
      client.ShutdownWrite();
      Conn conn = endpoint.Accept();
      ASSERT_TRUE(conn.valid());
      expectHeaderThen(version, conn.ReadToEnd(nullptr), "127.0.0.1", client, lb.Port(), "hello");
    }
    const std::string refusedLine = "dial tcp " + refused.Addr() + ": connect: " +
                                    boost::system::error_code(boost::asio::error::connection_refused).message();
    EXPECT_GE(log.Count([&](const std::string& l) { return l.starts_with(refusedLine); }), 1u)
        << "no dial was retried:\n" << log.Dump();
  }
}

}  // namespace
}  // namespace portlark::balancer
