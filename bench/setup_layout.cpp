// Writes the layout side file of a setup for bench/stub/reference_run.exe.
//   setup_layout SETUP.exe LAYOUT.txt
#include <cstdio>

#include "common/u16.h"
#include "sfxpack/setup_layout.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: setup_layout SETUP.exe LAYOUT.txt\n");
    return 2;
  }
  const sfx::pack::PackResult result =
      sfx::pack::WriteSetupLayout(sfx::FromUtf8(argv[1]), sfx::FromUtf8(argv[2]));
  if (!result.ok()) {
    std::fprintf(stderr, "setup_layout: %s\n", result.message.c_str());
    return 1;
  }
  return 0;
}
