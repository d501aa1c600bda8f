// One accepted connection, piped to one endpoint, on Asio's reactor where
// the balancer has no event loop of its own (handle_asio.cpp; on Linux
// loop_pair.h does the same).
#pragma once

#include "forwarding/budget.h"
#include "forwarding/proxy_protocol.h"
#include "pool/dial_choice.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace portlark::balancer {

// Dials `first` ("host:port"; an empty host is this machine, a host name is
// resolved and its addresses are tried in turn) and pipes bytes both ways
// between `conn` and that connection. A connect that has not completed
// after kConnectDeadline fails; a failed try is told to `choice`, which
// gives the endpoint for the next (dial_choice.h), until kTriesPerClient,
// none is left or kClientDialDeadline has passed, and then `conn` is
// closed. A client that leaves during the dial ends it at once. A reset
// of either side is passed on as a reset once what it sent before is
// delivered. When one side ends its
// stream, the other side's sending half is shut down and the opposite
// direction goes on until it ends too, unless it moves no byte for 10
// minutes. A failure in either direction closes both connections, whichever
// direction waits for what. Runs on `conn`'s executor, where the pair then
// lives on its own; returns once the pair is set up. An idle pair holds its
// two sockets and one small object, no buffer and no pipe. `place` is the
// pair's share of the descriptor budget, given back when the pair (or the
// failed dial) is over. With a `proxy` version, the endpoint's stream opens
// with the PROXY protocol header naming `conn`'s peer and local address,
// sent once the dial has connected and with the first bytes the client has
// sent by then.
boost::asio::awaitable<void> handleConn(boost::asio::ip::tcp::socket conn, DialPick first,
                                        PairBudget::Place place, DialChoice& choice,
                                        ProxyProtocol proxy = ProxyProtocol::kOff);

}  // namespace portlark::balancer
