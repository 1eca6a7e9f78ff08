// A library planted beside a setup under a system library's name: when it
// is loaded, it leaves "loaded-<its file name>" beside itself and nothing
// else. It exports nothing, so a process that really needed the library
// would fail; the test looks only at whether it was loaded.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH * 2] = {};
  const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  wchar_t* slash = wcsrchr(path, L'\\');
  if (n == 0 || n >= MAX_PATH || slash == nullptr) return TRUE;
  wchar_t name[MAX_PATH] = {};
  lstrcpynW(name, slash + 1, MAX_PATH);
  lstrcpyW(slash + 1, L"loaded-");
  lstrcatW(path, name);
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return TRUE;
}
