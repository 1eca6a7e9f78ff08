// The demo's setup program, also the tests' stand-in for a vendor's setup
// program: it records what it received (its command line and the files
// beside it) and ends with the exit code it is asked for, so that the demo
// can show the stub's whole job and the tests can check it.
//
// SFX_DEMO_LOG    file to append a record to (UTF-8):
//                    run <n>
//                    cmdline <its command line>
//                    exe <its own path>
//                    progresswindow yes|no   (its parent shows a progress window)
//                    file <name> <size> <last write, unix> <last access, unix>   (its folder)
//                    end
// SFX_DEMO_EXITS  exit codes for run 1, 2, ... (decimal or 0x hex, comma
//                  separated); the last one repeats; default 0.
// SFX_DEMO_HOLD_MS  when the exit code asks to be started again, keep the
//                  program's own file from being deleted until the next run
//                  starts, or at most this long, by a helper process that
//                  holds it open (run as "demo_setup --hold <path> <ms> <run>"):
//                  the stub deletes the file after each run, and the next
//                  launch must find it.
// SFX_DEMO_LAST_RUN  the run after which the stub will not launch again:
//                  it starts no holder, so that the stub can remove its
//                  working directory at once.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win32/win32.h"
#include "window_watch.h"

namespace {

using sfx::FileHandle;
using sfx::FindHandle;
using sfx::KernelHandle;

constexpr uint32_t kRestart = 0x20000010;

std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Env(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return n == 0 || n >= 32768 ? std::wstring() : std::wstring(buffer);
}

int64_t Unix(const FILETIME& time) {
  ULARGE_INTEGER t;
  t.LowPart = time.dwLowDateTime;
  t.HighPart = time.dwHighDateTime;
  return static_cast<int64_t>(t.QuadPart / 10000000ULL) - 11644473600LL;
}

int CountRuns(const std::wstring& log) {
  FILE* in = _wfopen(log.c_str(), L"rb");
  if (in == nullptr) return 0;
  int runs = 0;
  char line[8192];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    if (std::strncmp(line, "run ", 4) == 0) ++runs;
  }
  std::fclose(in);
  return runs;
}

uint32_t ExitCodeFor(int run) {
  const std::wstring list = Env(L"SFX_DEMO_EXITS");
  std::vector<uint32_t> codes;
  size_t at = 0;
  while (at < list.size()) {
    size_t comma = list.find(L',', at);
    if (comma == std::wstring::npos) comma = list.size();
    codes.push_back(
        static_cast<uint32_t>(std::wcstoul(list.substr(at, comma - at).c_str(), nullptr, 0)));
    at = comma + 1;
  }
  if (codes.empty()) return 0;
  return codes[static_cast<size_t>(run - 1) < codes.size() ? run - 1 : codes.size() - 1];
}

// Events between the runs, named by run so that one run's signal is never
// seen by the keeper of another (a manual-reset event stays signalled while
// anyone still holds it).
std::wstring NextRunEvent(int run) { return L"sfx-demo-next-run-" + std::to_wstring(run); }
std::wstring HoldReadyEvent(int run) { return L"sfx-demo-hold-ready-" + std::to_wstring(run); }

DWORD ParentProcessId() {
  DWORD parent = 0;
  const FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok;
       ok = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  return parent;
}

// Whether the program that started this one still shows its progress window.
bool ParentShowsProgressWindow() {
  const DWORD parent = ParentProcessId();
  return parent != 0 && sfx::watch::FindProcessWindow(parent, L"AniProgressClass") != nullptr;
}

// Keeps `path` open for run `run` until run + 1 starts, or at most `ms`.
int Hold(const wchar_t* path, DWORD ms, int run) {
  const FileHandle file(
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  // Released when the next run starts, so that the stub can delete the
  // file after that run; or after `ms` when no run follows. The event exists
  // before the run that started this keeper ends.
  const KernelHandle nextRun(CreateEventW(nullptr, TRUE, FALSE, NextRunEvent(run + 1).c_str()));
  ResetEvent(nextRun.get());
  if (const KernelHandle ready{
          OpenEventW(EVENT_MODIFY_STATE, FALSE, HoldReadyEvent(run).c_str())}) {
    SetEvent(ready.get());
  }
  WaitForSingleObject(nextRun.get(), ms);
  return 0;
}

void StartHolder(const wchar_t* self, DWORD ms, int run) {
  const KernelHandle ready(CreateEventW(nullptr, TRUE, FALSE, HoldReadyEvent(run).c_str()));
  ResetEvent(ready.get());
  std::wstring line = L"\"" + std::wstring(self) + L"\" --hold \"" + self + L"\" " +
                      std::to_wstring(ms) + L" " + std::to_wstring(run);
  std::vector<wchar_t> buffer(line.begin(), line.end());
  buffer.push_back(0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (CreateProcessW(self, buffer.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                     nullptr, &startup, &info)) {
    const KernelHandle process(info.hProcess);
    const KernelHandle thread(info.hThread);
    WaitForSingleObject(ready.get(), 10000);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 5 && std::wstring(argv[1]) == L"--hold") {
    return Hold(argv[2], static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)),
                static_cast<int>(std::wcstoul(argv[4], nullptr, 10)));
  }
  wchar_t self[MAX_PATH * 2] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH * 2);

  const std::wstring log = Env(L"SFX_DEMO_LOG");
  const int run = (log.empty() ? 0 : CountRuns(log)) + 1;
  // The keeper of the previous run waits for this.
  if (const KernelHandle nextRun{
          OpenEventW(EVENT_MODIFY_STATE, FALSE, NextRunEvent(run).c_str())}) {
    SetEvent(nextRun.get());
  }
  if (!log.empty()) {
    if (FILE* out = _wfopen(log.c_str(), L"ab")) {
      std::fprintf(out, "run %d\ncmdline %s\nexe %s\nprogresswindow %s\n", run,
                   Utf8(GetCommandLineW()).c_str(), Utf8(self).c_str(),
                   ParentShowsProgressWindow() ? "yes" : "no");
      std::wstring folder(self);
      folder.resize(folder.rfind(L'\\') + 1);
      WIN32_FIND_DATAW data;
      const FindHandle find(FindFirstFileW((folder + L"*").c_str(), &data));
      if (find) {
        do {
          if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
          const uint64_t size =
              (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
          std::fprintf(out, "file %s %llu %lld %lld\n", Utf8(data.cFileName).c_str(),
                       static_cast<unsigned long long>(size),
                       static_cast<long long>(Unix(data.ftLastWriteTime)),
                       static_cast<long long>(Unix(data.ftLastAccessTime)));
        } while (FindNextFileW(find.get(), &data));
      }
      std::fprintf(out, "end\n");
      std::fclose(out);
    }
  }
  const uint32_t code = ExitCodeFor(run);
  const std::wstring hold = Env(L"SFX_DEMO_HOLD_MS");
  const std::wstring lastRun = Env(L"SFX_DEMO_LAST_RUN");
  const bool last =
      !lastRun.empty() && run >= static_cast<int>(std::wcstoul(lastRun.c_str(), nullptr, 10));
  if (code == kRestart && !hold.empty() && !last) {
    StartHolder(self, std::wcstoul(hold.c_str(), nullptr, 10), run);
  }
  return static_cast<int>(code);
}
