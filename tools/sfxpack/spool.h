// Bytes made once and read back in order, as often as needed: the stored
// form of a file while it is being made (a package is signed over its
// header, which holds the packed size, so it is read again once packed).
// The first bytes stay in memory, the rest go to a temporary file beside
// the output, so a spool of any length takes a fixed amount of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sfxpack/host.h"

namespace sfx::pack {

class Spool {
 public:
  // `prefix` names the temporary file, "<prefix>.sfxpack-<process>-<n>.tmp",
  // made when the bytes pass `memoryLimit` (nonzero); it is gone when the
  // spool is, also when the process ends otherwise.
  Spool(std::u16string prefix, size_t memoryLimit);
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends `size` bytes; false with the system's text when the temporary
  // file cannot be made or written.
  bool Write(const uint8_t* data, size_t size, std::string& error);

  uint64_t size() const { return size_; }

  // The first bytes, min(size(), memoryLimit) of them, in memory: a header
  // written before its values were known is filled in here.
  uint8_t* head() { return memory_.data(); }

  // Calls `take` with every byte in order, in pieces of at most 1 MiB.
  // Returns false when the temporary file cannot be read (`error` says
  // why) or when `take` returns false (it leaves `error` alone then).
  using Taker = std::function<bool(const uint8_t* data, size_t size)>;
  bool ReadBack(const Taker& take, std::string& error);

 private:
  std::u16string prefix_;
  size_t memoryLimit_;
  std::vector<uint8_t> memory_;
  host::File file_;
  uint64_t size_ = 0;
  uint64_t fileSize_ = 0;  // the bytes in the temporary file
  bool atEnd_ = true;      // the file's position is its end
};

}  // namespace sfx::pack
