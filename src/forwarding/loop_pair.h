// One accepted connection piped to one endpoint on a Linux event loop: the
// same course as handleConn (handle.h), with both sockets registered once
// with the loop's edge-triggered epoll set for the pair's whole life.
#pragma once

#include "forwarding/budget.h"
#include "forwarding/event_loop.h"
#include "forwarding/proxy_protocol.h"
#include "pool/dial_choice.h"

#include <boost/asio/any_io_executor.hpp>

#include <string>

namespace portlark::balancer {

// On `loop`'s thread: takes `conn` (a non-blocking accepted socket, no-delay
// set) and dials `first` for it, then pipes both ways as handleConn does.
// A connect that has not completed after kConnectDeadline fails; a failed
// try is told to `choice`, which gives the endpoint for the next
// (dial_choice.h), until kTriesPerClient, none is left or
// kClientDialDeadline has passed since the start, and then `conn` is
// closed. A client that leaves during the dial ends it at once. Piping: an
// end of stream shuts the other side's sending half; a failure or a reset
// of either socket is passed on as a reset once what it sent before is
// delivered; a half-closed pair quiet for HalfClosedQuietLimit() is
// closed. A host name is looked up on `lookups` (resolver.h) and the answer
// comes back to the loop. `place` is given back when the pair is over.
// `choice` outlives the loop's pairs. Never blocks the loop. With a
// `proxy` version, the endpoint's stream opens with the PROXY protocol
// header naming `conn`'s peer and local address, sent once the dial has
// connected and with the first bytes the client has sent by then.
void PipeOnLoop(EventLoop& loop, int conn, DialPick first, PairBudget::Place place,
                const boost::asio::any_io_executor& lookups, DialChoice& choice,
                ProxyProtocol proxy = ProxyProtocol::kOff);

}  // namespace portlark::balancer
