// A thread_local list. (Not on Windows: spare_buffers_windows.cpp.)

#include "forwarding/spare_buffers.h"

namespace portlark::balancer {

std::vector<CopyBuffer>* ThreadSpareBuffers() {
  thread_local std::vector<CopyBuffer> spares;
  return &spares;
}

}  // namespace portlark::balancer
