/*
 * Implements the memory helpers with POSIX calls. Pages wraps an anonymous mmap whose protection
 * mprotect changes page by page. RunStarved forks a child, which caps RLIMIT_AS at its current
 * address space plus headroom, optionally exhausts the heap, runs fn and sends its int result
 * through a pipe. The parent reads that value, waits for the child, and marks the run as done only
 * when the value arrived and the child exited with 0.
 */
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fileobj/memory_helpers.h"

namespace sfx::test {
namespace {

// The first field of /proc/self/statm is the total program size in pages. When it cannot be read
// the result is 0, and the limit becomes just the headroom.
size_t AddressSpaceInUse() {
  unsigned long pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
  std::fclose(statm);
  return pages * Pages::PageSize();
}

// Where the filled heap stays reachable, so that the compiler keeps every
// allocation.
void* volatile filledHeap = nullptr;

// Allocates blocks of falling sizes until none is left; the blocks are
// chained through their first bytes and never given back (the child ends).
void FillHeap() {
  // Sizes go 1 MiB, 256 KiB, 64 KiB and so on, dividing by 4. With 8-byte pointers the last is 16
  // bytes, since 4 falls below sizeof(void*). Each size is taken until malloc fails.
  for (size_t block = size_t{1} << 20; block >= sizeof(void*); block /= 4) {
    while (void* p = std::malloc(block)) {
      *static_cast<void**>(p) = filledHeap;
      filledHeap = p;
    }
  }
}

}  // namespace

size_t Pages::PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

Pages::Pages(size_t count) : count_(count) {
  void* p =
      mmap(nullptr, count * PageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

Pages::~Pages() {
  if (data_ != nullptr) munmap(data_, count_ * PageSize());
}

bool Pages::MakeReadOnly(size_t first, size_t count) {
  return mprotect(page(first), count * PageSize(), PROT_READ) == 0;
}

bool Pages::MakeExecutableWritable(size_t first, size_t count) {
  return mprotect(page(first), count * PageSize(), PROT_READ | PROT_WRITE | PROT_EXEC) == 0;
}

StarvedRun RunStarved(size_t headroom, bool fillHeap, int (*fn)(void*), void* context) {
  StarvedRun run;
  int channel[2];
  if (pipe(channel) != 0) {
    run.why = "pipe failed";
    return run;
  }
  // Flushes stdio buffers before fork, so that output pending in the parent is not written a
  // second time by the child.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    run.why = "fork failed";
    return run;
  }
  if (child == 0) {
    close(channel[0]);
    const rlim_t limit = AddressSpaceInUse() + headroom;
    const struct rlimit rl = {limit, limit};
    // Exit code 2 when the limit cannot be set. The parent sees a nonzero status and reports no
    // result.
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(2);
    if (fillHeap) FillHeap();
    const int value = fn(context);
    const bool sent = write(channel[1], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    // _exit leaves the child without running exit handlers or flushing the stdio state it
    // inherited. Code 3 marks a result that could not be sent.
    _exit(sent ? 0 : 3);
  }
  // The parent closes its write end so that read sees end of file if the child dies without
  // writing.
  close(channel[1]);
  int value = 0;
  const bool got = read(channel[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.why = "the child ended without a result, status " + std::to_string(status);
    return run;
  }
  run.ran = true;
  run.value = value;
  return run;
}

}  // namespace sfx::test
