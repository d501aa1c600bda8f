// The counters of one loop of the data path. Each loop owns its own and
// alone writes them, with plain increments; a reader asks the loop for a
// copy (on the loop's thread, between its other work) and sums the copies
// of every loop, so counting costs the data path no shared atomic and no
// lock.
#pragma once

#include "forwarding/pair_end.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace portlark::balancer {

// One endpoint's figures on one loop, or summed.
struct EndpointCounts {
  uint64_t open = 0;         // pairs assigned to it and not closed (dialling or piping)
  uint64_t connections = 0;  // dials of it that connected
  uint64_t sent = 0;         // bytes written to it (from clients)
  uint64_t received = 0;     // bytes written to clients (from it)
  uint64_t failed[kDialFailReasons] = {};

  void Add(const EndpointCounts& other);
  friend bool operator==(const EndpointCounts&, const EndpointCounts&) = default;
};

// The figures that are not per endpoint.
struct TotalCounts {
  uint64_t accepted = 0;
  uint64_t retried = 0;  // dials of another endpoint after a failed try
  uint64_t ended[kEndReasons] = {};

  void Add(const TotalCounts& other);
  friend bool operator==(const TotalCounts&, const TotalCounts&) = default;
};

// Endpoints are known here by the serial the balancer gives each (endpoint.h).
class LoopStats {
 public:
  // The counters of the calling thread's loop: one per thread, for the Linux
  // event loops, whose pairs all end on their loop's thread.
  static LoopStats& ThisThread();
  // The counters of an Asio loop, owned by the loop itself, so that a pair
  // destroyed with the loop's queue still finds them.
  static LoopStats& Of(boost::asio::io_context& loop);
  // Those of the Asio loop `executor` runs on (the calling thread's when it
  // is not an io_context's).
  static LoopStats& Of(const boost::asio::any_io_executor& executor);

  // Everything below on the owning loop's thread only.

  TotalCounts& Totals() { return totals_; }
  // Counts a pair on endpoint `serial` (open + 1) and gives its figures,
  // which stay where they are until Release: a pair keeps the pointer.
  EndpointCounts* Assign(uint64_t serial);
  // Ends what Assign began (open - 1).
  void Release(EndpointCounts* counts) { --counts->open; }

  // What a reader takes away: the totals, every endpoint's figures, and the
  // sum over endpoints forgotten since (so that sums never go back).
  struct Copy {
    TotalCounts totals;
    EndpointCounts forgotten;
    std::vector<std::pair<uint64_t, EndpointCounts>> endpoints;
  };
  Copy Take() const;
  // Drops the figures of the endpoints in `serials` (gone from the list)
  // that hold no pair; what they counted moves into the forgotten sum.
  void Forget(const std::vector<uint64_t>& serials);

 private:
  TotalCounts totals_;
  EndpointCounts forgotten_;
  // Nodes stay put when the table grows, so the pairs' pointers hold.
  std::unordered_map<uint64_t, EndpointCounts> endpoints_;
};

}  // namespace portlark::balancer
