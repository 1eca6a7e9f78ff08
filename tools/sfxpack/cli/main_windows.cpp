// sfxpack.exe: a console program that takes its arguments as UTF-16.
#include <string>
#include <vector>

#include "sfxpack/cli/run.h"
#include "sfxpack/host.h"

int wmain(int argc, wchar_t** argv) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t expected");
  sfx::pack::host::PrepareConsole();
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  return sfx::pack::RunSfxpack(args);
}
