// Command line, modes and exit codes of the stub.
#pragma once

#include <cstdint>
#include <string>

#include "common/result_codes.h"

namespace sfx {

// The three process-wide mode flags; the main thread alone reads and writes
// them. `silentMode` may be switched on later in the run, never off.
struct ModeFlags {
  bool silentMode = false;   // "/silent" or "/verysilent": no window, no box
  bool msiMode = false;      // "/msi": no window, exit code mapped
  bool autorunMode = false;  // "/Autorun": hand over to a copy of the stub
};

// Sets the flags from the argument text by plain, case-sensitive substring
// search. Returns true when the progress window is wanted (none of
// "/silent", "/verysilent", "/oem", "/msi" present).
bool ParseOptions(const std::u16string& argumentText, ModeFlags& modes);

// The exit code for installer hosts: 0 and 0x20000000 give 0, 1223 gives
// 1602, everything else 1603.
uint32_t MapExitCodeForMsi(uint32_t code);

// The argument text of a full command line: the program name (up to the
// first character <= U+0020 outside double quotes) and the characters from
// U+0001 to U+0020 after it are skipped.
std::u16string ArgumentText(const char16_t* commandLine);

// The arguments for the copy started by "/Autorun": from the ninth
// character on, the text from the first blank to the end (blank included);
// empty when there is none.
std::u16string AutorunArguments(const std::u16string& argumentText);

}  // namespace sfx
