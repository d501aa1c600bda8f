// MinGW keeps thread_local objects in memory that its runtime may free at
// thread exit before their destructors run, which then free garbage: a pool
// thread that had copied crashed as it ended. So each thread's list is
// reached through a fiber-local slot, whose callback frees it when the
// thread ends.

#include "forwarding/spare_buffers.h"

#include <windows.h>

namespace portlark::balancer {
namespace {

using List = std::vector<CopyBuffer>;

void WINAPI freeList(void* list) { delete static_cast<List*>(list); }

DWORD slot() {
  static const DWORD allocated = ::FlsAlloc(freeList);
  return allocated;
}

}  // namespace

std::vector<CopyBuffer>* ThreadSpareBuffers() {
  if (slot() == FLS_OUT_OF_INDEXES) return nullptr;
  if (auto* list = static_cast<List*>(::FlsGetValue(slot()))) return list;
  auto* list = new List();
  if (!::FlsSetValue(slot(), list)) {
    delete list;
    return nullptr;
  }
  return list;
}

}  // namespace portlark::balancer
