// How the Asio path takes the connections waiting on its port's listening
// socket without blocking its loop (accept_waiting_asio.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace portlark::balancer {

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

}  // namespace portlark::balancer
