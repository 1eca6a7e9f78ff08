// winrun: starts a Windows program, waits for it and prints its full
// 32-bit exit code, which a Linux shell running Wine would see cut to its
// low 8 bits.
//   winrun.exe [--stats] <program> [arguments...]
// Prints "exit code: <decimal> (0x<hex>)" and exits with the same code.
// With --stats it also prints the program's run time and peak memory.
#include <windows.h>
#include <psapi.h>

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
  const bool stats = argc > 1 && std::wcscmp(argv[1], L"--stats") == 0;
  if (argc < (stats ? 3 : 2)) {
    std::fwprintf(stderr, L"usage: winrun [--stats] <program> [arguments...]\n");
    return 2;
  }
  const wchar_t* rest = SkipOwnName(GetCommandLineW());
  if (stats) rest = SkipOwnName(rest);
  std::vector<wchar_t> line(rest, rest + std::wcslen(rest) + 1);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  LARGE_INTEGER frequency, started, ended;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&started);
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    const DWORD error = GetLastError();
    std::fwprintf(stderr, L"winrun: cannot start %ls: error %lu\n", argv[stats ? 2 : 1], error);
    return static_cast<int>(error);
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  QueryPerformanceCounter(&ended);
  if (stats) {
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(info.hProcess, &memory, sizeof memory);
    const double ms = 1000.0 * static_cast<double>(ended.QuadPart - started.QuadPart) /
                      static_cast<double>(frequency.QuadPart);
    std::printf("time: %.1f ms\npeak memory: %lu KiB (working set), %lu KiB (private)\n", ms,
                static_cast<unsigned long>(memory.PeakWorkingSetSize / 1024),
                static_cast<unsigned long>(memory.PeakPagefileUsage / 1024));
  }
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  std::printf("exit code: %ld (0x%08lX)\n", static_cast<long>(static_cast<int32_t>(code)),
              static_cast<unsigned long>(code));
  std::fflush(stdout);
  return static_cast<int>(code);
}
