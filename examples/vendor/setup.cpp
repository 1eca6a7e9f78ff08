// The example's setup program. It writes its command line and the names and
// sizes of the files beside it to the file that VENDOR_SETUP_LOG names (a
// Windows path), and ends with 7, which the stub hands on as its own.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain() {
  wchar_t log[MAX_PATH];
  if (GetEnvironmentVariableW(L"VENDOR_SETUP_LOG", log, MAX_PATH) == 0) return 1;
  FILE* out = _wfopen(log, L"w");
  if (out == nullptr) return 2;
  std::fwprintf(out, L"command line: %ls\n", GetCommandLineW());

  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring folder(self);
  folder.erase(folder.rfind(L'\\') + 1);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        std::fwprintf(out, L"file: %ls %lu\n", data.cFileName, data.nFileSizeLow);
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  std::fclose(out);
  return 7;
}
