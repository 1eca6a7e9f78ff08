// Helpers shared by the fuzz targets: a scratch file for the parsers that
// work on paths, a check that stops the run with a message, and the cap on
// the unpacked sizes that an input may declare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace sfx::fuzz {

// Ends the run as a finding (libFuzzer saves the input) when `condition`
// does not hold.
#define SFX_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::sfx::fuzz::CheckFailed(#condition, __FILE__, __LINE__))

[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

// A scratch path of this process: "sfx-fuzz-<target><suffix>" in the
// folder SFX_FUZZ_TMP, whose setter runs one process per target there (a
// name without the process id keeps runs with one seed alike, since the
// path's bytes reach the mutator through comparisons); else
// "sfx-fuzz-<target>-<process id><suffix>" in the system's temp folder.
std::filesystem::path ScratchPath(const std::string& target, const std::string& suffix = "");

// One scratch file per process and target (ScratchPath), removed at exit.
// Write replaces its contents with the input and returns the path in the
// UTF-16 form the file objects take.
class ScratchFile {
 public:
  explicit ScratchFile(const char* target);
  const char16_t* Write(const uint8_t* data, size_t size);

 private:
  std::string path_;
  std::u16string path16_;
};

// Declared unpacked sizes above this are skipped: the stub treats the size
// as a buffer to allocate, and allocations near 4 GiB only show libFuzzer's
// memory limit, not a fault.
constexpr uint32_t kMaxDeclaredUnpackedSize = 4u << 20;

// True when some package header in the input (either magic, with the
// unpacked size behind it) declares more than kMaxDeclaredUnpackedSize.
bool DeclaresLargePackage(const uint8_t* data, size_t size);

}  // namespace sfx::fuzz
