// sfxpack on Linux: the arguments arrive as UTF-8.
#include <string>
#include <vector>

#include "common/u16.h"
#include "sfxpack/cli/run.h"

int main(int argc, char** argv) {
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.push_back(sfx::FromUtf8(argv[i]));
  return sfx::pack::RunSfxpack(args);
}
