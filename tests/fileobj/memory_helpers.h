// Platform helpers for the file object and package tests: memory with a chosen protection,
// and runs in which allocations really fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sfx::test {

// Whole pages of fresh read/write memory whose protection a test changes.
class Pages {
 public:
  explicit Pages(size_t count);
  ~Pages();
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  static size_t PageSize();
  uint8_t* data() const { return data_; }
  uint8_t* page(size_t index) const { return data_ + index * PageSize(); }

  bool MakeReadOnly(size_t first, size_t count);
  // Writable too, but a protection of its own, so that the system keeps the
  // pages apart from their read/write neighbours.
  bool MakeExecutableWritable(size_t first, size_t count);

 private:
  uint8_t* data_ = nullptr;
  size_t count_ = 0;
};

// The outcome of RunStarved.
struct StarvedRun {
  bool ran = false;  // false: the platform could not set it up (see why)
  int value = 0;     // what fn returned
  std::string why;
};

// Runs fn(context) where allocations fail once `headroom` more bytes of
// address space are taken; with fillHeap the heap's free space is used up
// first, so that even small allocations fail. On Linux this happens in a
// forked child with a lowered RLIMIT_AS, so fn must report only through its
// result. A 32-bit Windows process runs fn in place: its 2 GiB address space
// is the limit (headroom is not used), and fillHeap allocates until nothing
// is left and frees it all afterwards.
StarvedRun RunStarved(size_t headroom, bool fillHeap, int (*fn)(void*), void* context);

}  // namespace sfx::test
