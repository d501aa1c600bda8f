// One accepted connection piped to one endpoint on a Linux event loop: the
// same course as handleConn (handle.h), with both sockets registered once
// with the loop's edge-triggered epoll set for the pair's whole life.
#pragma once

#if defined(__linux__)

#include "balancer/budget.h"
#include "balancer/event_loop.h"

#include <boost/asio/any_io_executor.hpp>

#include <string>

namespace portlark::balancer {

// On `loop`'s thread: takes `conn` (a non-blocking accepted socket, no-delay
// set) and dials `dest` for it, then pipes both ways as handleConn does: a
// dial failure is logged in the network layer's words and `conn` closed; an
// end of stream shuts the other side's sending half; a failure or a reset of
// either socket closes both, whatever the pair waits for; a half-closed pair
// quiet for HalfClosedQuietLimit() is closed. A host name is looked up on
// `lookups` (resolver.h) and the answer comes back to the loop. `place`
// is given back when the pair is over. Never blocks the loop.
void PipeOnLoop(EventLoop& loop, int conn, std::string dest, PairBudget::Place place,
                const boost::asio::any_io_executor& lookups);

}  // namespace portlark::balancer

#endif  // __linux__
