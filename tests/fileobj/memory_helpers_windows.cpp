#include <windows.h>

#include <cstdlib>

#include "fileobj/memory_helpers.h"

namespace sfx::test {

size_t Pages::PageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

Pages::Pages(size_t count) : count_(count) {
  data_ = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, count * PageSize(), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

Pages::~Pages() {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
}

bool Pages::MakeReadOnly(size_t first, size_t count) {
  DWORD old = 0;
  return VirtualProtect(page(first), count * PageSize(), PAGE_READONLY, &old) != 0;
}

bool Pages::MakeExecutableWritable(size_t first, size_t count) {
  DWORD old = 0;
  return VirtualProtect(page(first), count * PageSize(), PAGE_EXECUTE_READWRITE, &old) != 0;
}

StarvedRun RunStarved(size_t, bool fillHeap, int (*fn)(void*), void* context) {
  StarvedRun run;
  if (sizeof(void*) != 4) {
    run.why = "needs the 2 GiB address space of a 32-bit process";
    return run;
  }
  // Blocks of falling sizes until none is left, chained through their first
  // bytes, and all given back after fn has run.
  // (volatile, so that the compiler keeps every allocation)
  void* volatile chain = nullptr;
  if (fillHeap) {
    for (size_t block = size_t{64} << 20; block >= sizeof(void*); block /= 4) {
      while (void* p = std::malloc(block)) {
        *static_cast<void**>(p) = chain;
        chain = p;
      }
    }
  }
  run.value = fn(context);
  run.ran = true;
  while (chain != nullptr) {
    void* next = *static_cast<void**>(chain);
    std::free(chain);
    chain = next;
  }
  return run;
}

}  // namespace sfx::test
