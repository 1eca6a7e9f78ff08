#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fileobj/crt_io.h"
#include "common/u16.h"

namespace sfx::crt {
namespace {

// The system's paths are joined with backslashes (JoinPath); here they
// become the host's separator.
std::string NativePath(const char16_t* path) {
  std::string native = ToUtf8(std::u16string_view(path, Length(path)));
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

}  // namespace

int OpenRead(const char16_t* path, bool /*denyWrite*/) {
  return ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
}

int OpenCreate(const char16_t* path) {
  return ::open(NativePath(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

int Read(int fd, void* buffer, unsigned count) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int Write(int fd, const void* buffer, unsigned count) {
  ssize_t n;
  do {
    n = ::write(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int64_t Seek(int fd, int64_t offset, int origin) {
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (origin < 0 || origin > 2) {
    errno = EINVAL;
    return -1;
  }
  return ::lseek(fd, static_cast<off_t>(offset), kWhence[origin]);
}

int Commit(int fd) { return ::fsync(fd); }

int Close(int fd) { return ::close(fd); }

int Unlink(const char16_t* path) { return ::unlink(NativePath(path).c_str()); }

int SetTimes(const char16_t* path, int64_t accessTime, int64_t writeTime) {
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(accessTime);
  times[1].tv_sec = static_cast<time_t>(writeTime);
  return ::utimensat(AT_FDCWD, NativePath(path).c_str(), times, 0);
}

int SetTimes(int fd, int64_t accessTime, int64_t writeTime) {
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(accessTime);
  times[1].tv_sec = static_cast<time_t>(writeTime);
  return ::futimens(fd, times);
}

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

}  // namespace sfx::crt
