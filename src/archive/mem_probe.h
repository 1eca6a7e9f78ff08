#pragma once

#include <cstddef>

namespace sfx {

// True when every byte of [p, p + n) lies in committed memory that this
// process may write. Never faults. Used before copying into memory that a
// caller handed in, so that a write into read-only memory fails cleanly.
bool IsWritableMemory(const void* p, size_t n);

}  // namespace sfx
