// The sfxpack command line: parses the arguments, runs a subcommand
// (build, list, verify, extract, sign) and reports on stdout and stderr.
#pragma once

#include <string>
#include <vector>

namespace sfx::pack {

// Exit codes of sfxpack.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the work failed, or a setup was refused
constexpr int kExitUsage = 2;   // the command line is wrong

// Runs sfxpack with `args`, the arguments after the program's own name.
// Returns the exit code.
int RunSfxpack(const std::vector<std::u16string>& args);

}  // namespace sfx::pack
