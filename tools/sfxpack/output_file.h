// An output file that appears only when it is complete: the bytes go to a
// temporary file in the target's folder, which Commit renames over the
// target. Until then the target is untouched; a failed or abandoned output
// removes its temporary file (also when the process is interrupted, as far
// as the host allows).
#pragma once

#include <cstdint>
#include <string>

#include "sfxpack/host.h"

namespace sfx::pack {

// "-" names the standard output: an OutputFile with that target collects
// the bytes in a temporary file of the temporary folder and copies them to
// the standard output on Commit, so nothing reaches it from a failed run.
bool IsStandardOutput(const std::u16string& target);

// Where temporary files for `target` go, as a name to append to: `target`
// itself (they lie beside it), or for "-" a name in the temporary folder.
std::u16string TemporaryBase(const std::u16string& target);

// Copies the first `size` bytes of the file at `path` to the standard output.
bool CopyToStandardOutput(const std::u16string& path, uint64_t size, std::string& error);

// "<base>.sfxpack-<process id><suffix>", base as TemporaryBase gives it:
// the name of a temporary file of this process for `target`.
std::u16string TemporaryName(const std::u16string& target, const char* suffix);

// A temporary file's name beside the output (in the temporary folder when
// the output is the standard output), for a file that another program
// writes; whatever lies there is removed when this is made, when it goes
// and when the process is interrupted meanwhile.
class TemporaryFile {
 public:
  TemporaryFile(const std::u16string& output, const char* suffix);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_;
};

class OutputFile {
 public:
  OutputFile() = default;
  // Removes the temporary file unless Commit succeeded.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file "<target>.sfxpack-<process id>.tmp" (for
  // "-", "sfxpack-<process id>-stdout.tmp" in the temporary folder).
  // On failure `error` says why, in one line naming the target.
  bool Open(const std::u16string& target, std::string& error);

  // Appends bytes. The total may not pass `limit` (default: 4 GiB - 1, the
  // most a file object can address); past it nothing is written and the
  // call fails with a message saying so.
  bool Write(const void* data, size_t count, std::string& error);

  // Flushes, closes and renames the temporary file over the target.
  bool Commit(std::string& error);

  // Closes and removes the temporary file; the target stays as it was.
  void Abandon();

  uint64_t size() const { return size_; }
  // True once a Write was refused for passing the limit.
  bool overLimit() const { return overLimit_; }
  void set_limit(uint64_t limit) { limit_ = limit; }
  const std::u16string& temporaryPath() const { return temporary_; }

 private:
  host::File file_;
  std::u16string target_;
  std::u16string temporary_;
  uint64_t size_ = 0;
  uint64_t limit_ = 0xFFFFFFFFu;
  bool overLimit_ = false;
};

}  // namespace sfx::pack
