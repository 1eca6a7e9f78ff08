// A stand-in for an installed product's setup interface library, for the
// tests only, built as prodlink.dll. It answers as the test asks and
// records what it received.
//
// SFX_PRODLINK_LOG     file to append records to (UTF-8), one per line:
//                        attach <the library's own path>
//                        call <8|16> <the path received; 8-bit bytes read as Latin-1>
//                        status <the value behind the second argument, hex>
//                        names <1|0>   the path names an existing file
//                        window <1|0>  a window of class "AniProgressClass" exists in the process
//                        detach <free|exit>   unloaded by FreeLibrary, or at process exit
// SFX_PRODLINK_RESULT  the result (decimal or 0x hex); default 1
// SFX_PRODLINK_STATUS  stored behind the second argument when set
// SFX_PRODLINK_WAIT_WINDOW  when set, waits (at most a minute) for the
//                      progress window to appear before looking for it
//
// With result 0 it copies the program at the path to Sfx\norvel.setup
// beside itself, as the product keeps its copy.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

HMODULE self = nullptr;

std::wstring Env(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
  return n == 0 || n >= 4096 ? std::wstring() : std::wstring(buffer);
}

std::string Utf8(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}

void Log(const std::string& line) {
  const std::wstring path = Env(L"SFX_PRODLINK_LOG");
  if (path.empty()) return;
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

std::wstring OwnPath() {
  wchar_t path[MAX_PATH * 2] = {};
  GetModuleFileNameW(self, path, MAX_PATH * 2);
  return path;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    self = instance;
    Log("attach " + Utf8(OwnPath()));
  } else if (reason == DLL_PROCESS_DETACH) {
    Log(reserved == nullptr ? "detach free" : "detach exit");
  }
  return TRUE;
}

#ifndef SFX_PRODLINK_NO_EXPORT
namespace {

BOOL CALLBACK FindProgressWindow(HWND window, LPARAM found) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  wchar_t cls[64] = {};
  GetClassNameW(window, cls, 64);
  if (pid == GetCurrentProcessId() && std::wcscmp(cls, L"AniProgressClass") == 0) {
    *reinterpret_cast<bool*>(found) = true;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

extern "C" __declspec(dllexport) int32_t WINAPI
    prodlinkCopySfx(const void* path, uint32_t* status) {
  // A path starts with a drive letter or a backslash: in UTF-16 its second
  // byte is zero.
  const auto* bytes = static_cast<const unsigned char*>(path);
  const bool wide = bytes[0] != 0 && bytes[1] == 0;
  std::wstring received;
  if (wide) {
    received = static_cast<const wchar_t*>(path);
  } else {
    for (const unsigned char* p = bytes; *p != 0; ++p) received += static_cast<wchar_t>(*p);
  }
  Log(std::string("call ") + (wide ? "16 " : "8 ") + Utf8(received));
  char statusText[32];
  std::snprintf(statusText, sizeof statusText, "status %08X", static_cast<unsigned>(*status));
  Log(statusText);
  const DWORD attributes = GetFileAttributesW(received.c_str());
  Log(attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)
          ? "names 1"
          : "names 0");
  // The window has a thread of its own: it may come a little later.
  const bool wait = !Env(L"SFX_PRODLINK_WAIT_WINDOW").empty();
  bool window = false;
  for (int i = 0; i < (wait ? 600 : 1) && !window; ++i) {
    if (i > 0) Sleep(100);
    EnumWindows(FindProgressWindow, reinterpret_cast<LPARAM>(&window));
  }
  Log(window ? "window 1" : "window 0");

  const std::wstring statusAnswer = Env(L"SFX_PRODLINK_STATUS");
  if (!statusAnswer.empty())
    *status = static_cast<uint32_t>(std::wcstoul(statusAnswer.c_str(), nullptr, 0));
  const std::wstring resultAnswer = Env(L"SFX_PRODLINK_RESULT");
  const int32_t result = resultAnswer.empty()
                             ? 1
                             : static_cast<int32_t>(std::wcstoul(resultAnswer.c_str(), nullptr, 0));
  if (result == 0) {
    std::wstring folder = OwnPath();
    folder.resize(folder.rfind(L'\\'));
    const std::wstring sfx = folder + L"\\Sfx";
    CreateDirectoryW(sfx.c_str(), nullptr);
    CopyFileW(received.c_str(), (sfx + L"\\norvel.setup").c_str(), FALSE);
  }
  return result;
}
#endif
