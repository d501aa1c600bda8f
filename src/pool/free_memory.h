// Giving memory that the allocator keeps for reuse back to the system, after
// a long endpoint list has shrunk: the allocator would otherwise hold on to
// the pages of the freed nodes for the rest of the run.
#pragma once

namespace portlark::balancer {

// Best effort; may take a few milliseconds with a large heap, so call it
// rarely and outside any lock. Does nothing where the allocator offers no
// way (free_memory_windows.cpp).
void ReturnFreeMemory();

}  // namespace portlark::balancer
