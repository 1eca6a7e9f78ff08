// The directory of a self-extract archive as a plain value: what the reader
// parses out of it and what the driver and the packaging tool take from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sfx {

// One stored file of the archive.
struct SfxFileEntry {
  std::u16string name;  // from "NAME"; empty when there is none
  uint32_t offset = 0;  // stretch of the program's file, from "PTRL"
  uint32_t length = 0;
  int64_t time = 0;  // seconds since 1970-01-01 00:00:00 UTC
};

struct SfxDirectory {
  std::u16string sfxName;              // from "SFXN", empty when there is none
  std::u16string commandLineTemplate;  // from "CMDL", empty when there is none
  uint32_t mainProgramOffset = 0;      // the main program's package, from "CMDP"
  uint32_t mainProgramLength = 0;
  std::vector<SfxFileEntry> files;  // one per "FILE" chunk, in directory order
};

}  // namespace sfx
