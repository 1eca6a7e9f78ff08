// winrun: starts a Windows program, waits for it and prints its full
// 32-bit exit code, which a Linux shell running Wine would see cut to its
// low 8 bits.
//   winrun.exe <program> [arguments...]
// Prints "exit code: <decimal> (0x<hex>)" and exits with the same code.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The text after the first argument (this program's name), unchanged.
const wchar_t* SkipOwnName(const wchar_t* line) {
  bool quoted = false;
  for (; *line != 0; ++line) {
    if (*line == L'"') quoted = !quoted;
    else if (*line <= L' ' && !quoted) break;
  }
  while (*line != 0 && *line <= L' ') ++line;
  return line;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fwprintf(stderr, L"usage: winrun <program> [arguments...]\n");
    return 2;
  }
  const wchar_t* rest = SkipOwnName(GetCommandLineW());
  std::vector<wchar_t> line(rest, rest + std::wcslen(rest) + 1);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    const DWORD error = GetLastError();
    std::fwprintf(stderr, L"winrun: cannot start %ls: error %lu\n", argv[1], error);
    return static_cast<int>(error);
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  std::printf("exit code: %ld (0x%08lX)\n", static_cast<long>(static_cast<int32_t>(code)),
              static_cast<unsigned long>(code));
  std::fflush(stdout);
  return static_cast<int>(code);
}
