#include "fileobj/file_objects.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "fileobj/crt_io.h"
#include "common/little_endian.h"
#include "common/u16.h"

namespace sfx {
namespace {

constexpr uint32_t kMaxTransfer = 4u * 1024 * 1024;  // one system call at most
constexpr uint32_t kSeekFailed = 0xFFFFFFFF;

}  // namespace

// ---- CGenFile --------------------------------------------------------------

bool CGenFile::Read(void*, uint32_t, uint32_t*) { return false; }

uint32_t CGenFile::GetSize() { return size; }

// ---- CUFile ----------------------------------------------------------------

CUFile::~CUFile() { Close(); }

bool CUFile::OpenWith(const char16_t* path, bool create, FileShare share) {
  if (isOpen) {
    lastError = kErrorInvalidHandle;
    return false;
  }
  if (create) {
    sizeStale = false;
    deleteOnClose = false;
  }
  const int fd =
      create ? crt::OpenCreate(path) : crt::OpenRead(path, share == FileShare::kDenyWrite);
  if (fd < 0) {
    lastError = MapRuntimeError(errno);
    return false;
  }
  descriptor = fd;
  isOpen = true;
  size = static_cast<uint32_t>(crt::Seek(fd, 0, kSeekFromEnd));
  position = static_cast<uint32_t>(crt::Seek(fd, 0, kSeekFromStart));
  return true;
}

bool CUFile::OpenRead(const char16_t* path, FileShare share) {
  return OpenWith(path, false, share);
}

bool CUFile::Create(const char16_t* path) { return OpenWith(path, true, FileShare::kAll); }

bool CUFile::Transfer(void* buffer, uint32_t count, uint32_t* done, bool write) {
  uint32_t moved = 0;
  auto* cursor = static_cast<uint8_t*>(buffer);
  uint32_t remaining = count;
  while (remaining != 0) {
    const uint32_t piece = remaining < kMaxTransfer ? remaining : kMaxTransfer;
    const int n =
        write ? crt::Write(descriptor, cursor, piece) : crt::Read(descriptor, cursor, piece);
    if (n <= 0) break;
    moved += static_cast<uint32_t>(n);
    cursor += n;
    remaining -= static_cast<uint32_t>(n);
  }
  if (done) *done = moved;
  // Any byte written may have grown the file, also when the write fails later.
  if (write && moved != 0) sizeStale = true;
  if (moved != count) {
    lastError = MapRuntimeError(errno);
    return false;
  }
  position = static_cast<uint32_t>(crt::Seek(descriptor, 0, kSeekFromCurrent));
  return true;
}

bool CUFile::Read(void* buffer, uint32_t count, uint32_t* bytesRead) {
  if (!isOpen) {
    lastError = kErrorInvalidHandle;
    return false;
  }
  // The size mark stays as it is: a read does not change the length, and
  // clearing the mark here would make GetSize report the length from before
  // an earlier write.
  errno = 0;
  return Transfer(buffer, count, bytesRead, false);
}

bool CUFile::Write(const void* buffer, uint32_t count, uint32_t* bytesWritten) {
  if (!isOpen) {
    lastError = kErrorInvalidHandle;
    return false;
  }
  errno = 0;
  return Transfer(const_cast<void*>(buffer), count, bytesWritten, true);
}

uint8_t* CUFile::GetBlock(uint32_t count) {
  auto* block = new (std::nothrow) uint8_t[count == 0 ? 1 : count];
  if (block == nullptr) return nullptr;
  std::memset(block, 0, count);
  Read(block, count, nullptr);
  return block;
}

void CUFile::ReleaseBlock(uint8_t* block) { delete[] block; }

uint32_t CUFile::Seek(int32_t offset, int origin) {
  // From the start the offset is a position, and positions are unsigned
  // 32-bit: offsets of 2 GiB and more are reached in one call.
  const int64_t target =
      origin == kSeekFromStart ? static_cast<int64_t>(static_cast<uint32_t>(offset)) : offset;
  const int64_t at = isOpen ? crt::Seek(descriptor, target, origin) : -1;
  position = at < 0 ? kSeekFailed : static_cast<uint32_t>(at);
  return position;
}

bool CUFile::SetTimes(int64_t accessTime, int64_t writeTime) {
  if (!isOpen) {
    lastError = kErrorInvalidHandle;
    return false;
  }
  errno = 0;
  if (crt::SetTimes(descriptor, accessTime, writeTime) != 0) {
    lastError = MapRuntimeError(errno);
    return false;
  }
  return true;
}

void CUFile::Close() {
  if (descriptor != -1) {
    if (commitOnClose) crt::Commit(descriptor);
    crt::Close(descriptor);
  }
  if (deleteOnClose && deletePath != nullptr) crt::Unlink(deletePath);
  delete[] deletePath;
  isOpen = false;
  sizeStale = false;
  commitOnClose = false;
  deletePath = nullptr;
  descriptor = -1;
}

uint32_t CUFile::GetSize() {
  if (sizeStale && isOpen) {
    size = static_cast<uint32_t>(crt::Seek(descriptor, 0, kSeekFromEnd));
    crt::Seek(descriptor, position, kSeekFromStart);
  }
  return size;
}

// ---- CMFile ----------------------------------------------------------------

bool CMFile::Attach(uint8_t* block, uint32_t length) {
  if (isOpen || block == nullptr) return false;
  isOpen = true;
  size = length;
  data = block;
  position = 0;
  return true;
}

// Bytes left from the position, 0 at or past the end; never wraps.
static uint32_t Available(uint32_t position, uint32_t size) {
  return position < size ? size - position : 0;
}

bool CMFile::Read(void* buffer, uint32_t count, uint32_t* bytesRead) {
  if (!isOpen || position >= size) return false;
  const uint32_t left = Available(position, size);
  const uint32_t n = count < left ? count : left;
  if (n != 0) std::memcpy(buffer, data + position, n);
  if (bytesRead) *bytesRead = n;
  position += n;
  return true;
}

bool CMFile::Write(const void* buffer, uint32_t count, uint32_t* bytesWritten) {
  if (!isOpen || position >= size) return false;
  const uint32_t left = Available(position, size);
  const uint32_t n = count < left ? count : left;
  if (n != 0) {
    if (!crt::IsWritableMemory(data + position, n)) return false;
    std::memcpy(data + position, buffer, n);
  }
  if (bytesWritten) *bytesWritten = n;
  position += n;
  return true;
}

uint8_t* CMFile::GetBlock(uint32_t count) {
  if (!isOpen || position > size || count > size - position) return nullptr;
  uint8_t* block = data + position;
  position += count;
  return block;
}

void CMFile::ReleaseBlock(uint8_t*) {}

uint32_t CMFile::Seek(int32_t offset, int origin) {
  switch (origin) {
    case kSeekFromStart:
      position = static_cast<uint32_t>(offset);
      break;
    case kSeekFromCurrent:
      position += static_cast<uint32_t>(offset);
      break;
    case kSeekFromEnd:
      position = size + static_cast<uint32_t>(offset);
      break;
    default:
      break;
  }
  return position;
}

void CMFile::Close() {
  data = nullptr;
  isOpen = false;
}

// ---- Free functions --------------------------------------------------------

uint16_t ReadUInt16(CGenFile& file) {
  uint8_t b[2] = {0, 0};
  for (auto& byte : b) file.Read(&byte, 1, nullptr);
  return GetUInt16(b);
}

uint32_t ReadUInt32(CGenFile& file) {
  uint8_t b[4] = {0, 0, 0, 0};
  for (auto& byte : b) file.Read(&byte, 1, nullptr);
  return GetUInt32(b);
}

namespace {
std::atomic<int> g_lastRuntimeError{0};
}  // namespace

int LastRuntimeError() { return g_lastRuntimeError.load(std::memory_order_relaxed); }

Result MapRuntimeError(int number) {
  g_lastRuntimeError.store(number, std::memory_order_relaxed);
  switch (number) {
    case ENOENT:
      return kErrorFileNotFound;
    case E2BIG:
      return kErrorBadEnvironment;
    case ENOEXEC:
      return kErrorBadFormat;
    case EBADF:
      return kErrorInvalidHandle;
    case ECHILD:
      return kErrorWaitNoChildren;
    case EAGAIN:
      return kErrorNoProcSlots;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EACCES:
      return kErrorAccessDenied;
    case EEXIST:
      return kErrorAlreadyExists;
    case EXDEV:
      return kErrorNotSameDevice;
    case ENODEV:
      return kErrorInvalidDrive;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EINVAL:
      return kErrorInvalidParameter;
    case EMFILE:
      return kErrorTooManyOpenFiles;
    case ENOSPC:
      return kErrorDiskFull;
    case EPIPE:
      return kErrorBrokenPipe;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    default:
      return kErrorCallNotImplemented;
  }
}

}  // namespace sfx
