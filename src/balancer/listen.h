// The listening sockets of the balancer's port. Where the system can spread
// one port's connections over several sockets (SO_REUSEPORT on Linux), every
// loop of the pool gets a socket of its own and accepts for itself, so no
// accepted connection crosses threads and no two loops contend for one
// socket's queue. Elsewhere one socket accepts and hands connections out.
#pragma once

#include "util/int.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace portlark::balancer {

// How many sockets to listen on for a pool of `loops` loops: `loops` where
// the system shares a port between sockets, else 1.
size_t ListenersFor(size_t loops);

// Binds the closed `acceptors` to `port` on all local addresses (dual-stack
// [::] with IPv4 mapped where the system has IPv6, else 0.0.0.0) and starts
// them listening, in non-blocking mode; the sockets they accept come with
// TCP no-delay set. The port must be free: the first socket takes it alone,
// so any other listener, another shared group included, makes this fail.
// Returns how many acceptors listen (at least 1, a leading run of the
// vector; the rest are closed) or the failure of the first socket, worded
// "listen tcp :<port>: <reason>", with every acceptor closed.
util::Result<size_t> ListenOn(const std::vector<boost::asio::ip::tcp::acceptor*>& acceptors, util::Int port);

// Takes one connection waiting on the listening `acceptor` without blocking,
// as a non-blocking socket of `executor`'s loop; fails with would_block when
// none is waiting. Connections given up by their client while queued are
// skipped.
boost::asio::ip::tcp::socket AcceptWaiting(boost::asio::ip::tcp::acceptor& acceptor,
                                           const boost::asio::any_io_executor& executor,
                                           boost::system::error_code& ec);

// Waits, after AcceptWaiting failed with would_block, until a connection can
// be taken from `acceptor`. Where the system reports a queued connection as
// readability of the listening socket (Linux), it only waits and leaves
// `conn` closed: take the connection with AcceptWaiting. Windows reports it
// only to an accept operation, so there the wait accepts it into `conn` (a
// closed socket of the loop that is to own it) and returns with `conn` open.
// Fails with the wait's or the accept's error (operation_aborted once the
// acceptor is closed).
boost::asio::awaitable<boost::system::error_code> WaitForConnection(boost::asio::ip::tcp::acceptor& acceptor,
                                                                    boost::asio::ip::tcp::socket& conn);

// Makes the closed `watcher` another descriptor of the listening socket of
// `original`, registered with the watcher's own loop, so that loop can wait
// on it and accept from it. Fails where the system cannot
// (listen_portable.cpp) or is out of descriptors.
util::Status WatchSameSocket(boost::asio::ip::tcp::acceptor& watcher, boost::asio::ip::tcp::acceptor& original);

// Lets sockets bound to the same address and port after `acceptor` share its
// connections; fails where the system cannot (listen_linux.cpp,
// listen_portable.cpp).
void SharePort(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);
bool CanSharePort();

// Accept failures after which a listener cannot go on: it was closed, or is
// no listener at all. Every other failure (out of descriptors or memory, a
// connection aborted) passes: it is logged, and accepting resumes after
// kFirstAcceptBackoff, doubling up to kLongestAcceptBackoff while it lasts.
// Shared by the balancer's port and the update service.
bool AcceptCannotGoOn(const boost::system::error_code& ec);
inline constexpr std::chrono::milliseconds kFirstAcceptBackoff{5};
inline constexpr std::chrono::milliseconds kLongestAcceptBackoff{1000};

}  // namespace portlark::balancer
