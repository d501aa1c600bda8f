// Elsewhere the allocator decides alone when pages go back.
#if !defined(__linux__)

#include "balancer/free_memory.h"

namespace portlark::balancer {

void ReturnFreeMemory() {}

}  // namespace portlark::balancer

#endif  // !__linux__
