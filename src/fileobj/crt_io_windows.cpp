#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/utime.h>

#include <cerrno>

#include "fileobj/crt_io.h"

namespace sfx::crt {
namespace {

// wchar_t is 16 bits on Windows: the same code units as char16_t.
const wchar_t* Wide(const char16_t* path) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t expected");
  return reinterpret_cast<const wchar_t*>(path);
}

}  // namespace

int OpenRead(const char16_t* path, bool denyWrite) {
  int fd = -1;
  const errno_t e =
      _wsopen_s(&fd, Wide(path), _O_RDONLY | _O_BINARY, denyWrite ? _SH_DENYWR : _SH_DENYNO, 0);
  if (e != 0) {
    errno = e;
    return -1;
  }
  return fd;
}

int OpenCreate(const char16_t* path) {
  int fd = -1;
  const errno_t e = _wsopen_s(&fd, Wide(path), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY,
                              _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (e != 0) {
    errno = e;
    return -1;
  }
  return fd;
}

int Read(int fd, void* buffer, unsigned count) { return _read(fd, buffer, count); }

int Write(int fd, const void* buffer, unsigned count) { return _write(fd, buffer, count); }

int64_t Seek(int fd, int64_t offset, int origin) { return _lseeki64(fd, offset, origin); }

int Commit(int fd) { return _commit(fd); }

int Close(int fd) { return _close(fd); }

int Unlink(const char16_t* path) { return _wunlink(Wide(path)); }

int SetTimes(const char16_t* path, int64_t accessTime, int64_t writeTime) {
  struct __utimbuf64 times = {};
  times.actime = accessTime;
  times.modtime = writeTime;
  return _wutime64(Wide(path), &times);
}

// The runtime's _wutime64 is this call on a descriptor it opens for the
// purpose; the times come out the same.
int SetTimes(int fd, int64_t accessTime, int64_t writeTime) {
  struct __utimbuf64 times = {};
  times.actime = accessTime;
  times.modtime = writeTime;
  return _futime64(fd, &times);
}

// Asks the system about each region the range touches: it must be
// committed, writable and not a guard page.
bool IsWritableMemory(const void* p, size_t n) {
  if (n == 0) return true;
  uintptr_t at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t end = at + n;
  if (end < at) return false;
  constexpr DWORD kWritable =
      PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  while (at < end) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) == 0) return false;
    if (info.State != MEM_COMMIT || (info.Protect & kWritable) == 0 ||
        (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
      return false;
    }
    at = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
  }
  return true;
}

}  // namespace sfx::crt
