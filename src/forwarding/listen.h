// The listening socket of the balancer's port, and the accept helpers of
// the Asio path (listen_asio.cpp). On Linux every event loop watches
// the one socket (serve_linux.cpp); elsewhere one loop accepts and hands
// connections out (serve_asio.cpp).
#pragma once

#include "util/int.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>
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

#if !defined(__linux__)
// Takes one connection waiting on the listening `acceptor` without blocking,
// as a non-blocking socket of `executor`'s loop; fails with would_block when
// none is waiting. Connections given up by their client while queued are
// skipped.
boost::asio::ip::tcp::socket AcceptWaiting(boost::asio::ip::tcp::acceptor& acceptor,
                                           const boost::asio::any_io_executor& executor,
                                           boost::system::error_code& ec);

// Waits, after AcceptWaiting failed with would_block, until a connection
// comes. Windows reports one only to an accept operation, so the wait
// accepts it into `conn` (a closed socket of the loop that is to own it)
// and returns with `conn` open. Fails with the accept's error
// (operation_aborted once the acceptor is closed).
boost::asio::awaitable<boost::system::error_code> WaitForConnection(boost::asio::ip::tcp::acceptor& acceptor,
                                                                    boost::asio::ip::tcp::socket& conn);
#endif

}  // namespace portlark::balancer
