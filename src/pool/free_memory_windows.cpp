// Elsewhere the allocator decides alone when pages go back.

#include "pool/free_memory.h"

namespace portlark::balancer {

void ReturnFreeMemory() {}

}  // namespace portlark::balancer
