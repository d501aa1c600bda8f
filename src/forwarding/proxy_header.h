// The PROXY protocol header a connection to an endpoint opens with, so the
// endpoint learns whom it serves: the client's address and port and the
// address and port the client connected to.
#pragma once

#include "forwarding/proxy_protocol.h"

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace portlark::balancer {

// The longest header made here: a version 1 line naming two IPv6 addresses
// is 104 bytes, the longest the protocol allows 107.
inline constexpr size_t kMaxProxyHeader = 108;

struct ProxyHeader {
  std::array<char, kMaxProxyHeader> bytes{};
  size_t size = 0;

  std::string_view View() const { return {bytes.data(), size}; }
};

// The header of `version` (not kOff) for a connection from `client` to
// `listener`. IPv4 addresses mapped into IPv6 (a dual-stack listener's view
// of an IPv4 client) are named as the IPv4 addresses they are. Without
// both addresses, or with addresses of two families, the header says the
// addresses are unknown ("PROXY UNKNOWN\r\n"; version 2: the PROXY command
// with no address block), which tells the endpoint to use the connection's
// own. Never fails.
ProxyHeader EncodeProxyHeader(ProxyProtocol version, const std::optional<boost::asio::ip::tcp::endpoint>& client,
                              const std::optional<boost::asio::ip::tcp::endpoint>& listener);

}  // namespace portlark::balancer
