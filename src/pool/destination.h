// What a connection pair dials: the addresses a destination text names and
// the words of a failed dial, shared by every way of dialling.
#pragma once

#include "util/result.h"

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace portlark::balancer {

struct Destination {
  // The addresses to try in order; empty when `lookUp` names a host to ask
  // the name service about.
  std::vector<boost::asio::ip::tcp::endpoint> addresses;
  std::string lookUp;
  unsigned short port = 0;
};

// Reads "host:port" (an empty host is this machine, IPv4 then IPv6; a
// bracketed or plain literal is itself; anything else is a name to look up).
// Fails with "dial tcp: address <dest>: missing port in address", "...:
// invalid port" or "...: host holds a NUL byte".
[[nodiscard]] util::Result<Destination> ParseDestination(std::string_view dest);

// "dial tcp 127.0.0.1:9: connect: <reason>" ("socket: " when the socket
// could not be made), keeping `ec`.
util::Error DialFailure(const boost::asio::ip::tcp::endpoint& ep, bool makingSocket,
                        const boost::system::error_code& ec);
// "dial tcp <dest>: no suitable address found": a lookup gave no address.
util::Error NoSuitableAddress(std::string_view dest);

}  // namespace portlark::balancer
