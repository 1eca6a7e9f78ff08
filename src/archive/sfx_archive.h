// The self-extract archive at the end of the stub's own file, and the
// extraction of its main program and stored files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fileobj/file_objects.h"
#include "common/result_codes.h"

namespace sfx {

// One stored file of the archive.
struct SfxFileEntry {
  std::u16string name;   // from "NAME"; empty when there is none
  uint32_t offset = 0;   // stretch of the program's file, from "PTRL"
  uint32_t length = 0;
  int64_t time = 0;      // seconds since 1970-01-01 00:00:00 UTC
};

class CSfxArchive {
 public:
  CSfxArchive() = default;
  ~CSfxArchive();
  CSfxArchive(const CSfxArchive&) = delete;
  CSfxArchive& operator=(const CSfxArchive&) = delete;

  // Finds and verifies the block at the end of `modulePath`, reads the
  // trailer and the directory. Returns 0, 1006, 2, 87 or kDirectoryBadCmdp.
  // Called once; the file stays open in `moduleFile` until destruction.
  Result Open(const char16_t* modulePath);

  // Unpacks the main program to `targetPath`. Valid after Open returned 0.
  // Returns 0, 1006 (the package cannot be read or unpacked) or 82 (the
  // target cannot be created or written; nothing is left there).
  Result ExtractMainProgram(const char16_t* targetPath);

  // Copies every stored file, byte for byte, into `directory` and stamps
  // its time. Returns 0 or the result of the first entry that fails.
  Result ExtractFiles(const char16_t* directory);

  // One stored file: 0, 8, or the output file's lastError.
  Result ExtractEntry(const SfxFileEntry& entry, const char16_t* directory);

  uint32_t mainProgramOffset = 0;
  uint32_t mainProgramLength = 0;
  CUFile moduleFile;
  std::u16string sfxName;
  std::u16string commandLineTemplate;
  std::vector<SfxFileEntry> files;
};

// Parses a directory (the unpacked chunk stream at `directory`) into the
// archive's fields and list, as Open does after unpacking it. Returns 0,
// 87 (no "MODE" of exactly "extract"), kDirectoryBadCmdp, or 1006 (a
// malformed "PTRL" in the last "FILE" of the last "LIST").
Result ParseDirectory(CMFile& directory, CSfxArchive& archive);

}  // namespace sfx
