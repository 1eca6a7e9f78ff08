// File objects: the one interface through which the archive reader, the
// extraction and the signature check read and write files and memory.
//
// All sizes, positions and counts are unsigned 32-bit; no file object
// handles files of 4 GiB or more.
#pragma once

#include <cstdint>

#include "common/result_codes.h"

namespace sfx {

// Origins of Seek.
constexpr int kSeekFromStart = 0;
constexpr int kSeekFromCurrent = 1;
constexpr int kSeekFromEnd = 2;

// Abstract file object. The virtual operations keep this slot order:
// destructor, Read, Write, GetBlock, ReleaseBlock, Seek, Close, GetSize.
class CGenFile {
 public:
  virtual ~CGenFile() = default;

  // Reads `count` bytes at the current position. The base class reads
  // nothing and returns false. `bytesRead` may be null.
  virtual bool Read(void* buffer, uint32_t count, uint32_t* bytesRead);

  // Writes `count` bytes at the current position. `bytesWritten` may be null.
  virtual bool Write(const void* buffer, uint32_t count, uint32_t* bytesWritten) = 0;

  // Hands out the next `count` bytes as a block in memory, or null. The
  // block must go back through ReleaseBlock of the same object.
  virtual uint8_t* GetBlock(uint32_t count) = 0;

  // Gives back a block from GetBlock; null is ignored.
  virtual void ReleaseBlock(uint8_t* block) = 0;

  // Moves the position: kSeekFromStart (the offset read as an unsigned
  // 32-bit position), kSeekFromCurrent or kSeekFromEnd (both signed). Returns the new position,
  // 0xFFFFFFFF when refused.
  virtual uint32_t Seek(int32_t offset, int origin) = 0;

  virtual void Close() = 0;

  // Returns the size as the object knows it.
  virtual uint32_t GetSize();

  uint32_t GetPosition() const { return position; }

 protected:
  CGenFile() = default;
  CGenFile(const CGenFile&) = delete;
  CGenFile& operator=(const CGenFile&) = delete;

  uint32_t position = 0;
  uint32_t size = 0;
};

// What a CUFile opened for reading lets other openers do meanwhile.
enum class FileShare {
  kAll,        // read, write, rename and delete it
  kDenyWrite,  // only read it (Windows); the same as kAll on POSIX
};

// A file on disk, reached through the C runtime's descriptor functions.
class CUFile : public CGenFile {
 public:
  CUFile() = default;
  ~CUFile() override;

  // Opens an existing file for reading only, sharing it as `share` says.
  // Fails with lastError 6 when already open, else with the mapped runtime
  // error (5 on Windows when kDenyWrite meets a writer that holds it open).
  // On success size is the file length and position 0.
  bool OpenRead(const char16_t* path, FileShare share = FileShare::kAll);

  // Opens for reading and writing, creating or truncating the file (never
  // read-only), sharing everything. Same failures as OpenRead.
  bool Create(const char16_t* path);

  // Read and Write transfer in pieces of at most 4 MiB and succeed only when
  // all `count` bytes moved; the count that moved goes to the out-parameter
  // (may be null), also on failure. On success position is the descriptor's
  // offset; on failure it is not refreshed and lastError is the mapped
  // runtime error (120 when the file simply ended). Both give lastError 6
  // when the object is not open.
  bool Read(void* buffer, uint32_t count, uint32_t* bytesRead) override;
  bool Write(const void* buffer, uint32_t count, uint32_t* bytesWritten) override;
  // Allocates `count` zeroed bytes and reads into them from the current
  // position; bytes that could not be read stay zero. Null only when the
  // allocation fails (lastError unchanged).
  uint8_t* GetBlock(uint32_t count) override;
  void ReleaseBlock(uint8_t* block) override;
  // Returns the new offset and keeps it as position; 0xFFFFFFFF when the
  // system refuses or the object is not open.
  uint32_t Seek(int32_t offset, int origin) override;
  // Closes the descriptor (flushing first when asked to); closing a closed
  // object does nothing.
  void Close() override;
  // Measures the length anew after a write, else the length as last known.
  uint32_t GetSize() override;

  // Sets the open file's last-access and last-write times (seconds since
  // 1970-01-01 00:00:00 UTC), leaving its creation time alone; false (and
  // lastError) when that fails or the object is not open. Meant as the
  // last step before Close: a later write would change the write time.
  bool SetTimes(int64_t accessTime, int64_t writeTime);

  bool IsOpen() const { return isOpen; }

  // System error code of the last failed operation; 0 until one fails and
  // never reset by a success.
  Result lastError = 0;

 private:
  bool OpenWith(const char16_t* path, bool create, FileShare share);
  bool Transfer(void* buffer, uint32_t count, uint32_t* done, bool write);

  bool isOpen = false;
  bool sizeStale = false;
  bool deleteOnClose = false;
  bool commitOnClose = false;
  char16_t* deletePath = nullptr;
  int32_t descriptor = -1;
};

// A read/write view over a block of memory that the caller owns.
class CMFile : public CGenFile {
 public:
  CMFile() = default;

  // Attaches to `length` bytes at `data`. Fails, changing nothing, when
  // already attached or `data` is null.
  bool Attach(uint8_t* data, uint32_t length);

  // Copies out at most size - position bytes; false at or past the end.
  bool Read(void* buffer, uint32_t count, uint32_t* bytesRead) override;
  // Same cut as Read. Memory that cannot be written makes it return false
  // with the position unchanged.
  bool Write(const void* buffer, uint32_t count, uint32_t* bytesWritten) override;
  // Pointer into the attached memory (no copy), or null when fewer than
  // `count` bytes are left.
  uint8_t* GetBlock(uint32_t count) override;
  void ReleaseBlock(uint8_t* block) override;
  // Every origin as on disk; no bounds check.
  uint32_t Seek(int32_t offset, int origin) override;
  void Close() override;

  bool IsOpen() const { return isOpen; }

 private:
  bool isOpen = false;
  uint8_t* data = nullptr;
};

// Owns a block from GetBlock and gives it back to its file object.
class BlockGuard {
 public:
  BlockGuard(CGenFile& file, uint8_t* block) : file_(file), block_(block) {}
  ~BlockGuard() { file_.ReleaseBlock(block_); }
  BlockGuard(const BlockGuard&) = delete;
  BlockGuard& operator=(const BlockGuard&) = delete;
  uint8_t* get() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }

 private:
  CGenFile& file_;
  uint8_t* block_;
};

// Little-endian readers: one-byte Reads, first byte least significant.
// Bytes that cannot be read count as 0.
uint16_t ReadUInt16(CGenFile& file);
uint32_t ReadUInt32(CGenFile& file);

// Maps a C runtime error number (by its name: ENOENT, EACCES, ...) to the
// Windows system error code a CUFile reports; unlisted numbers give 120.
Result MapRuntimeError(int number);

// The C runtime error number of the latest MapRuntimeError call in the
// process (0 before any): a tool on another host can show that host's own
// text for a failure that reached it as a system error code.
int LastRuntimeError();

}  // namespace sfx
