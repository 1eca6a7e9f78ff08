// winrun: starts a Windows program, waits for it and prints its full
// 32-bit exit code, which a Linux shell running Wine would see cut to its
// low 8 bits.
//   winrun.exe [--stats] [--shot FILE.bmp] <program> [arguments...]
// Prints "exit code: <decimal> (0x<hex>)" and exits with the same code.
// With --stats it also prints the program's run time and peak memory
// (the highest of the counters sampled every 2 ms while it runs).
// With --shot it waits for the program's progress window, holds the
// program's main thread while the window animates for half a second, saves
// what the screen shows of the window and lets the program go on.
#include <windows.h>
#include <psapi.h>

#include "win32/win32.h"
#include "window_watch.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The text after the first argument (this program's name), unchanged.
const wchar_t* SkipOwnName(const wchar_t* line) {
  bool quoted = false;
  for (; *line != 0; ++line) {
    if (*line == L'"')
      quoted = !quoted;
    else if (*line <= L' ' && !quoted)
      break;
  }
  while (*line != 0 && *line <= L' ') ++line;
  return line;
}

// Saves the progress window of the started program to `path`; says what
// it saw.
void TakeShot(const PROCESS_INFORMATION& info, const wchar_t* path) {
  HWND window =
      sfx::watch::WaitForProcessWindow(info.hProcess, info.dwProcessId, L"AniProgressClass", 60000);
  if (window == nullptr) {
    std::printf("window: none seen\n");
    return;
  }
  // The main thread would close the window once its work is done; the
  // window's own thread and the animation go on meanwhile.
  SuspendThread(info.hThread);
  Sleep(500);
  sfx::watch::Capture capture;
  RECT rect = {};
  GetWindowRect(window, &rect);
  if (sfx::watch::CaptureWindow(window, capture) && sfx::watch::WriteBmp(capture, path)) {
    std::printf("window: %dx%d at %ld,%ld, saved\n", capture.width, capture.height, rect.left,
                rect.top);
  } else {
    std::printf("window: could not be read off the screen\n");
  }
  ResumeThread(info.hThread);
}

// The highest working set and private usage seen in the samples.
struct MemoryPeak {
  SIZE_T workingSet = 0;
  SIZE_T privateBytes = 0;
  void Sample(HANDLE process) {
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    if (!GetProcessMemoryInfo(process, &memory, sizeof memory)) return;
    workingSet = std::max({workingSet, memory.WorkingSetSize, memory.PeakWorkingSetSize});
    privateBytes = std::max({privateBytes, memory.PagefileUsage, memory.PeakPagefileUsage});
  }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int first = 1;  // the first argument that names the program
  bool stats = false;
  const wchar_t* shot = nullptr;
  for (;;) {
    if (first < argc && std::wcscmp(argv[first], L"--stats") == 0) {
      stats = true;
      first += 1;
    } else if (first + 1 < argc && std::wcscmp(argv[first], L"--shot") == 0) {
      shot = argv[first + 1];
      first += 2;
    } else {
      break;
    }
  }
  if (first >= argc) {
    std::fwprintf(stderr, L"usage: winrun [--stats] [--shot FILE.bmp] <program> [arguments...]\n");
    return 2;
  }
  const wchar_t* rest = SkipOwnName(GetCommandLineW());
  for (int i = 1; i < first; ++i) rest = SkipOwnName(rest);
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
    std::fwprintf(stderr, L"winrun: cannot start %ls: error %lu\n", argv[first], error);
    return static_cast<int>(error);
  }
  const sfx::KernelHandle process(info.hProcess);
  const sfx::KernelHandle thread(info.hThread);
  if (shot != nullptr) TakeShot(info, shot);
  // The memory counters of a process that has ended cannot be read under
  // Wine, so with --stats they are sampled while it runs.
  MemoryPeak peak;
  if (stats) {
    while (WaitForSingleObject(info.hProcess, 2) == WAIT_TIMEOUT) peak.Sample(info.hProcess);
  } else {
    WaitForSingleObject(info.hProcess, INFINITE);
  }
  QueryPerformanceCounter(&ended);
  if (stats) {
    const double ms = 1000.0 * static_cast<double>(ended.QuadPart - started.QuadPart) /
                      static_cast<double>(frequency.QuadPart);
    std::printf("time: %.1f ms\npeak memory: %lu KiB (working set), %lu KiB (private)\n", ms,
                static_cast<unsigned long>(peak.workingSet / 1024),
                static_cast<unsigned long>(peak.privateBytes / 1024));
  }
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  std::printf("exit code: %ld (0x%08lX)\n", static_cast<long>(static_cast<int32_t>(code)),
              static_cast<unsigned long>(code));
  std::fflush(stdout);
  return static_cast<int>(code);
}
