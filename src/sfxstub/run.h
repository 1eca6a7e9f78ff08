// The run sequence: the spine of the stub.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "common/resource_ids.h"
#include "common/result_codes.h"
#include "sfxstub/messages.h"
#include "sfxstub/options.h"

namespace sfx {

// The values the run owns from start to end; the installed-product check
// works on them too.
struct RunState {
  ModeFlags modes;
  std::u16string argumentText;
  std::u16string ownPath;    // full path of the program's own file
  std::u16string sourceDir;  // its folder, short form when there is one
  std::u16string ownFileName;
  std::u16string workDir;  // never ends with a backslash
  std::u16string setupOvrPath;
  std::u16string mainProgramPath;
  std::u16string setupCommandLine;
  RunStep step = RunStep::kOpenArchive;
  Result result = 0;
  uint32_t exitCode = 0;  // the installed product's status, then the setup program's
  bool stopFlag = false;
  bool reportResult =
      false;  // in step 3 too, report the result: the launch failed or memory ran out
};

// Resource ids of the modules written next to the setup program.
constexpr int kSetupGuiResource = SFX_SETUPGUI_ID;
constexpr int kOfferToolResource = SFX_OFFERTOOL_ID;

// Runs the whole stub and returns the process exit code. An allocation
// failure anywhere in the run ends it as a failure of its step with 8
// (ERROR_NOT_ENOUGH_MEMORY); no exception leaves it.
uint32_t RunStub(HINSTANCE instance, const std::u16string& argumentText);

// Writes the resource `id` of type "FILE" of the program's own module to
// `directory`\`fileName`, replacing a file that is there. Returns 0, or the
// system's code of the failure (112 when the disk is full); a file that
// could not be written whole is deleted again.
Result DropResourceFile(const std::u16string& directory, int id, const char16_t* fileName);

}  // namespace sfx
