// Name lookups for the dials of connection pairs. They run side by side on a
// few threads of their own, so a lookup that hangs holds up neither a loop
// nor any other name, and each has a deadline after which its caller gives
// up on it.
#pragma once

#include "util/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace portlark::balancer {

// The addresses of the host name `host` for TCP port `port`, in the system's
// order, or the failure worded "dial tcp: lookup <host>: <reason>". When no
// answer has come after 10 seconds (the wait in the queue included), the
// failure is "dial tcp: lookup <host>: no answer within 10 s"; the lookup is
// left to finish in the background, and its answer is dropped. Overlapping
// lookups of one name share one query, whatever their ports, so a name
// that hangs holds one lookup thread; up to 64 names are looked up at once.
// The caller's loop is free meanwhile; resumes on the calling coroutine's
// executor.
boost::asio::awaitable<util::Result<std::vector<boost::asio::ip::tcp::endpoint>>> LookUp(std::string host,
                                                                                         unsigned short port);

}  // namespace portlark::balancer
