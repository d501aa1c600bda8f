// Listening on every local address: dual-stack [::], which takes IPv4
// connections as mapped addresses, where the system has IPv6, else 0.0.0.0.
// The one rule for every listener of the program.
#pragma once

#include "util/int.h"
#include "util/result.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace portlark::util {

struct ListenOptions {
  bool reuseAddress = false;  // SO_REUSEADDR, set before the bind
  bool noDelay = false;       // TCP no-delay, which accepted sockets inherit
};

// Opens the closed `acceptor` and binds it to `port` on all local addresses
// with `options`. [::] is given up for 0.0.0.0 only when its failure says
// the system has no IPv6 (family, protocol or address unsupported or
// unavailable, on open, on clearing v6-only or on bind); any other failure,
// a port in use say, is the answer. On failure the acceptor is closed and
// the error is worded as ListenFailure words it; a port outside 0..65535
// fails with "listen tcp: address <port>: invalid port".
Status BindAllAddresses(boost::asio::ip::tcp::acceptor& acceptor, Int port, const ListenOptions& options = {});

// BindAllAddresses, then listening with `backlog`; the same failures, and a
// failing listen closes the acceptor too.
Status ListenAllAddresses(boost::asio::ip::tcp::acceptor& acceptor, Int port, const ListenOptions& options = {},
                          int backlog = boost::asio::socket_base::max_listen_connections);

// "listen tcp :<port>: <reason>", the wording of a failure to listen.
Error ListenFailure(Int port, const boost::system::error_code& ec);

}  // namespace portlark::util
