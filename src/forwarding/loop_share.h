// Which loop takes the next connections from the port's one accept queue.
// The system offers each connection to the waiting loops in a fixed order,
// so a loop that has taken more than its share moves to the back of that
// order; this decides when.
#pragma once

#include <cstddef>

namespace portlark::balancer {

// True when a loop that holds `mine` pairs, just after taking one, should let
// the other loops take the next connections first: it holds more than the
// least busy loop (`fewest`) and at least half as many again as the mean
// (`total` pairs over `loops` loops). While some loop holds none, every loop
// that holds one steps back, so connections that come one after another are
// dealt out one to each; under steady load the counts stay well below one
// and a half times the mean, and stepping back (which costs system calls)
// is rare. Pure; any thread.
bool OverShare(size_t mine, size_t fewest, size_t total, size_t loops);

}  // namespace portlark::balancer
