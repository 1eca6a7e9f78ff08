#include "sfxstub/launcher.h"

#include <vector>

#include "sfxstub/command_line.h"
#include "win32/win32.h"
#include "ui/progress_window.h"

namespace sfx {

Result LaunchAndWait(const std::u16string& programPath, const std::u16string* arguments,
                     uint32_t* exitCode) {
  if (exitCode != nullptr) *exitCode = 0;

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;

  std::u16string composed;
  if (!ComposeLaunchCommandLine(programPath, arguments, composed)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return kErrorFilenameExcedRange;
  }
  // CreateProcessW may write into the command line: give it its own copy.
  std::vector<wchar_t> commandLine(composed.begin(), composed.end());
  commandLine.push_back(0);

  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(W(programPath), commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                      nullptr, nullptr, &startup, &info)) {
    return GetLastError();
  }
  KernelHandle process(info.hProcess);
  KernelHandle thread(info.hThread);

  using AllowFn = BOOL(WINAPI*)(DWORD);
  if (HMODULE user32 = GetModuleHandleW(L"User32.dll")) {
    if (auto allow = reinterpret_cast<AllowFn>(
            reinterpret_cast<void*>(GetProcAddress(user32, "AllowSetForegroundWindow")))) {
      allow(info.dwProcessId);
    }
  }

  StopProgressWindow();
  ResumeThread(thread.get());
  WaitForSingleObject(process.get(), INFINITE);

  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    const DWORD error = GetLastError();
    process.reset();
    thread.reset();
    SetLastError(error);
    return error;
  }
  if (exitCode != nullptr) *exitCode = code;
  return 0;
}

}  // namespace sfx
