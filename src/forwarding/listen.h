// The listening socket of the balancer's port and of the update service. On
// Linux every event loop watches the port's one socket (serve_linux.cpp);
// elsewhere one loop accepts and hands connections out (serve_asio.cpp,
// with accept_waiting.h).
#pragma once

#include "util/int.h"
#include "util/result.h"

#include <boost/asio/ip/tcp.hpp>

namespace portlark::balancer {

// Binds the closed `acceptor` to `port` on all local addresses (dual-stack
// [::] with IPv4 mapped where the system has IPv6, else 0.0.0.0) and starts
// it listening, as every listener of the balancer does (its port and the
// update service): the address reused where that cannot take the port from
// another program (ReuseAddressIsSafe), TCP no-delay handed down to the
// sockets it accepts, and the longest backlog the kernel allows. Fails,
// with the acceptor closed, in the words "listen tcp :<port>: <reason>".
util::Status ListenForClients(boost::asio::ip::tcp::acceptor& acceptor, util::Int port);

// ListenForClients, then non-blocking mode, for the balancer's port (both
// data paths accept without waiting); the same failures.
util::Status ListenOn(boost::asio::ip::tcp::acceptor& acceptor, util::Int port);

// Whether a listener may take its port back from connections still in
// TIME_WAIT (SO_REUSEADDR): on Linux; not on Windows, where the option
// would let it take over a port another program holds (listen_linux.cpp,
// listen_windows.cpp).
bool ReuseAddressIsSafe();

}  // namespace portlark::balancer
