// glibc keeps freed blocks in its arenas; malloc_trim gives every whole free
// page of every arena back (MADV_DONTNEED), not only the top of the heap.

#include "pool/free_memory.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace portlark::balancer {

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace portlark::balancer
