// The sfxpack command line: parses the arguments, runs a command (build,
// list, verify, extract, sign, codesign, help) and reports on stdout and
// stderr.
#pragma once

#include <string>
#include <vector>

#include "sfxpack/cli/console.h"

namespace sfx::pack {

// Runs sfxpack with `args`, the arguments after the program's own name,
// with a console of its own. No exception leaves it. Returns the exit code.
int RunSfxpack(const std::vector<std::u16string>& args);

}  // namespace sfx::pack
