#include <cstdint>
#include <cstdio>
#include <cstring>

#include "archive/mem_probe.h"

namespace sfx {

// Walks /proc/self/maps, whose lines are sorted by address: the range must
// be covered, without a gap, by mappings with write permission.
bool IsWritableMemory(const void* p, size_t n) {
  if (n == 0) return true;
  uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t end = begin + n;
  if (end < begin) return false;
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  char line[512];
  bool atLineStart = true;
  bool ok = false;
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    // A line longer than the buffer (a long mapped path) arrives in pieces;
    // only the first piece holds the address range.
    const bool startsLine = atLineStart;
    atLineStart = std::strchr(line, '\n') != nullptr;
    if (!startsLine) continue;
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
    if (hi <= begin) continue;
    if (lo > begin || perms[1] != 'w') break;  // a gap or a mapping without write access
    begin = hi;
    if (begin >= end) {
      ok = true;
      break;
    }
  }
  std::fclose(maps);
  return ok;
}

}  // namespace sfx
