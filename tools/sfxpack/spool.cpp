/*
 * Keeps a spool's bytes in order: Write fills the memory buffer up to its limit and sends the rest
 * to a temporary file made on first need, and ReadBack gives the memory part first, then the file
 * from its start. The file only starts once memory is full, so the two parts never interleave.
 */
#include "sfxpack/spool.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "common/u16.h"

namespace sfx::pack {
namespace {

constexpr size_t kReadPiece = 1u << 20;

// Numbers the temporary files of one process.
std::atomic<unsigned> g_nextSpool{0};

}  // namespace

Spool::Spool(std::u16string prefix, size_t memoryLimit)
    : prefix_(std::move(prefix)), memoryLimit_(memoryLimit) {}

bool Spool::Write(const uint8_t* data, size_t size, std::string& error) {
  // memory_ never grows past memoryLimit_, so this subtraction cannot wrap. With a limit of 4 and
  // 3 bytes held, a 6-byte write puts 1 byte in memory and 5 in the file.
  const size_t inMemory = std::min(size, memoryLimit_ - memory_.size());
  if (inMemory != 0) {
    // Grown in steps, never past the limit.
    if (memory_.capacity() < memory_.size() + inMemory) {
      // Doubles the capacity but caps it at the limit, so no reservation exceeds memoryLimit_.
      memory_.reserve(
          std::min(memoryLimit_, std::max(memory_.size() + inMemory, 2 * memory_.capacity())));
    }
    memory_.insert(memory_.end(), data, data + inMemory);
  }
  size_ += inMemory;
  if (inMemory == size) return true;
  if (!file_.IsOpen()) {
    const std::u16string path = prefix_ + u".sfxpack-" +
                                FromUtf8(std::to_string(host::ProcessId())) + u"-" +
                                FromUtf8(std::to_string(g_nextSpool++)) + u".tmp";
    if (!file_.CreateTemporary(path, error)) return false;
  }
  // ReadBack leaves the file position elsewhere, so the next write first seeks back to the end.
  if (!atEnd_ && !file_.Seek(fileSize_, error)) return false;
  atEnd_ = true;
  if (!file_.Write(data + inMemory, size - inMemory, error)) return false;
  fileSize_ += size - inMemory;
  size_ += size - inMemory;
  return true;
}

bool Spool::ReadBack(const Taker& take, std::string& error) {
  for (size_t at = 0; at < memory_.size(); at += kReadPiece) {
    if (!take(memory_.data() + at, std::min(kReadPiece, memory_.size() - at))) return false;
  }
  if (fileSize_ == 0) return true;
  if (!file_.Seek(0, error)) return false;
  atEnd_ = false;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadPiece]);
  for (uint64_t left = fileSize_; left != 0;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, kReadPiece));
    if (!file_.Read(buffer.get(), piece, error)) return false;
    if (!take(buffer.get(), piece)) return false;
    left -= piece;
  }
  return true;
}

}  // namespace sfx::pack
