// The copy buffers each thread keeps for reuse (copy.h): one list per
// thread, touched only by that thread. spare_buffers_posix.cpp,
// spare_buffers_windows.cpp.
#pragma once

#include "forwarding/copy.h"

#include <vector>

namespace portlark::balancer {

// The calling thread's list, freed with its buffers when the thread ends;
// nullptr when the thread can keep none (then every buffer is made anew).
std::vector<CopyBuffer>* ThreadSpareBuffers();

}  // namespace portlark::balancer
