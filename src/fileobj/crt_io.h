// The one seam between the portable file objects and the platform: the C
// runtime's descriptor-level file functions and the memory probe. On Windows
// these are the CRT's own (_wsopen_s, _read, _write, _lseeki64, _commit,
// _close, _wunlink, _wutime64) and VirtualQuery; on Linux their POSIX twins,
// with the UTF-16 path converted to UTF-8, backslashes becoming slashes, here
// and nowhere else. Failures return -1 and leave the runtime's error number
// in errno.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sfx::crt {

// Opens an existing file for reading, binary. With `denyWrite` other
// openers may only read it while it is open (on Windows a share mode, which
// also refuses renaming or deleting it); otherwise it denies nothing. POSIX
// has no share modes: there `denyWrite` changes nothing, and an open
// descriptor keeps the file it was opened on even when another is renamed
// over its path.
int OpenRead(const char16_t* path, bool denyWrite);

// Opens for reading and writing, binary, creating or truncating; a created
// file gets read and write permission. Denies nothing.
int OpenCreate(const char16_t* path);

int Read(int fd, void* buffer, unsigned count);
int Write(int fd, const void* buffer, unsigned count);

// `origin` is 0 from the start, 1 from the current offset, 2 from the end
// (SEEK_SET, SEEK_CUR, SEEK_END; kSeekFrom... in file_objects.h). Returns
// the new offset, or -1.
int64_t Seek(int fd, int64_t offset, int origin);

// Flushes the file to disk.
int Commit(int fd);
int Close(int fd);
int Unlink(const char16_t* path);

// Sets the last-access and last-write times, in seconds since 1970-01-01
// 00:00:00 UTC. The creation time stays as it is.
int SetTimes(const char16_t* path, int64_t accessTime, int64_t writeTime);

// The same on an open descriptor (opened for writing), without opening the
// file again; later writes through it would change the write time.
int SetTimes(int fd, int64_t accessTime, int64_t writeTime);

// True when every byte of [p, p + n) lies in committed memory that this
// process may write. Never faults. Used before copying into memory that a
// caller handed in, so that a write into read-only memory fails cleanly.
bool IsWritableMemory(const void* p, size_t n);

}  // namespace sfx::crt
