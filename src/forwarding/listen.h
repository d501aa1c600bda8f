// The listening socket of the balancer's port, and the accept helpers of
// the Asio path (listen_asio.cpp). On Linux every event loop watches
// the one socket (serve_linux.cpp); elsewhere one loop accepts and hands
// connections out (serve_asio.cpp).
#pragma once

#include "util/int.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace portlark::balancer {

// Binds the closed `acceptor` to `port` on all local addresses (dual-stack
// [::] with IPv4 mapped where the system has IPv6, else 0.0.0.0) and starts
// it listening, in non-blocking mode; the sockets it accepts come with TCP
// no-delay set. Fails, with the acceptor closed, in the words "listen tcp
// :<port>: <reason>".
util::Status ListenOn(boost::asio::ip::tcp::acceptor& acceptor, util::Int port);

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

// Accept failures after which a listener cannot go on: it was closed, or is
// no listener at all. Every other failure (out of descriptors or memory, a
// connection aborted) passes: it is logged, and accepting resumes after
// kFirstAcceptBackoff, doubling up to kLongestAcceptBackoff while it lasts.
// Shared by the balancer's port and the update service.
bool AcceptCannotGoOn(const boost::system::error_code& ec);
inline constexpr std::chrono::milliseconds kFirstAcceptBackoff{5};
inline constexpr std::chrono::milliseconds kLongestAcceptBackoff{1000};

}  // namespace portlark::balancer
