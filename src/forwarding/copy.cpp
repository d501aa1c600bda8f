// The copy buffers, lent from the calling thread's spares.
#include "forwarding/copy.h"

#include "forwarding/spare_buffers.h"

#include <vector>

namespace portlark::balancer {
namespace {

// Enough for the directions of one loop that have bytes in flight at once
// in a request/response exchange; more are freed when given back.
constexpr size_t kSpareBuffers = 8;

}  // namespace

// A connection pair stays on one loop, so its buffers go back to the list
// of the thread they came from.
CopyBuffer takeBuffer() {
  std::vector<CopyBuffer>* spares = ThreadSpareBuffers();
  if (!spares || spares->empty()) return std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  CopyBuffer buffer = std::move(spares->back());
  spares->pop_back();
  return buffer;
}

void giveBack(CopyBuffer&& buffer) {
  CopyBuffer returned = std::move(buffer);
  std::vector<CopyBuffer>* spares = ThreadSpareBuffers();
  if (returned && spares && spares->size() < kSpareBuffers) spares->push_back(std::move(returned));
}

}  // namespace portlark::balancer
