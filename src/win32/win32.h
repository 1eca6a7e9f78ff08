// The Win32 edge shared by every Windows program of the project (the stub,
// the packaging tool, winrun, the demo and the tests): UTF-16 strings as the
// system's wide strings, and move-only owners for the system's handles.
// Header only; no handle is closed by hand anywhere else.
#pragma once

#include <windows.h>
#include <sddl.h>

#include <string>
#include <utility>

namespace sfx {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide strings are UTF-16");

inline const wchar_t* W(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}
inline const wchar_t* W(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* W(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
inline const char16_t* U(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }

// A handle closed on destruction. `Traits` names the "no handle" value and
// the close function.
template <typename Traits>
class UniqueHandle {
 public:
  using Type = typename Traits::Type;
  UniqueHandle() = default;
  explicit UniqueHandle(Type h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, Traits::Invalid())) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, Traits::Invalid());
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Type get() const { return h_; }
  bool valid() const { return h_ != Traits::Invalid(); }
  explicit operator bool() const { return valid(); }
  void reset(Type h = Traits::Invalid()) {
    if (valid()) Traits::Close(h_);
    h_ = h;
  }
  // Gives up the handle without closing it: the caller (or an owner it
  // handed the handle to) closes it.
  Type release() { return std::exchange(h_, Traits::Invalid()); }

 private:
  Type h_ = Traits::Invalid();
};

struct KernelHandleTraits {  // processes, threads, events: null means none
  using Type = HANDLE;
  static Type Invalid() { return nullptr; }
  static void Close(Type h) { ::CloseHandle(h); }
};
struct FileHandleTraits {  // files and snapshots: INVALID_HANDLE_VALUE means none
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Type h) { ::CloseHandle(h); }
};
struct FindHandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Type h) { ::FindClose(h); }
};
struct ModuleTraits {
  using Type = HMODULE;
  static Type Invalid() { return nullptr; }
  static void Close(Type h) { ::FreeLibrary(h); }
};
namespace advapi {
LSTATUS RegCloseKey(HKEY key);
}
struct RegKeyTraits {
  using Type = HKEY;
  static Type Invalid() { return nullptr; }
  static void Close(Type h) { advapi::RegCloseKey(h); }
};

// Loads a library of the system from the system folder only, never from the
// program's folder or the current one (where a downloaded program's
// neighbours lie), and its dependencies the same way. Systems without the
// search flags get the full path in the system folder. Null on failure.
inline HMODULE LoadSystemLibrary(const wchar_t* name) {
  HMODULE module = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module != nullptr || ::GetLastError() != ERROR_INVALID_PARAMETER) return module;
  wchar_t path[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(path, MAX_PATH);
  const size_t nameLength = ::lstrlenW(name);
  if (n == 0 || n + 1 + nameLength >= MAX_PATH) return nullptr;
  path[n] = L'\\';
  ::lstrcpyW(path + n + 1, name);
  return ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// A function of a library loaded by LoadSystemLibrary, or null.
template <typename Function>
Function SystemFunction(const wchar_t* library, const char* name) {
  HMODULE module = LoadSystemLibrary(library);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// The registry and security functions, taken from the system folder's
// advapi32 at their first use instead of being imported: a library imported
// at start is loaded before the search can be restricted, and with it, from
// the program's folder, whatever it imports itself that is not one of the
// system's known libraries. Each fails with ERROR_PROC_NOT_FOUND when the
// function cannot be had.
namespace advapi {

template <typename Function>
Function Lookup(Function& cached, const char* name) {
  if (cached == nullptr) cached = SystemFunction<Function>(L"advapi32.dll", name);
  if (cached == nullptr) ::SetLastError(ERROR_PROC_NOT_FOUND);
  return cached;
}

inline LSTATUS RegOpenKeyExW(HKEY key, const wchar_t* subKey, DWORD options, REGSAM access,
                             HKEY* result) {
  static decltype(&::RegOpenKeyExW) fn = nullptr;
  return Lookup(fn, "RegOpenKeyExW") ? fn(key, subKey, options, access, result)
                                     : ERROR_PROC_NOT_FOUND;
}
inline LSTATUS RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type,
                                BYTE* data, DWORD* size) {
  static decltype(&::RegQueryValueExW) fn = nullptr;
  return Lookup(fn, "RegQueryValueExW") ? fn(key, name, reserved, type, data, size)
                                        : ERROR_PROC_NOT_FOUND;
}
inline LSTATUS RegCloseKey(HKEY key) {
  static decltype(&::RegCloseKey) fn = nullptr;
  return Lookup(fn, "RegCloseKey") ? fn(key) : ERROR_PROC_NOT_FOUND;
}
inline BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  static decltype(&::OpenProcessToken) fn = nullptr;
  return Lookup(fn, "OpenProcessToken") ? fn(process, access, token) : FALSE;
}
inline BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* data,
                                DWORD length, DWORD* needed) {
  static decltype(&::GetTokenInformation) fn = nullptr;
  return Lookup(fn, "GetTokenInformation") ? fn(token, kind, data, length, needed) : FALSE;
}
inline BOOL ConvertSidToStringSidW(PSID sid, wchar_t** text) {
  static decltype(&::ConvertSidToStringSidW) fn = nullptr;
  return Lookup(fn, "ConvertSidToStringSidW") ? fn(sid, text) : FALSE;
}
inline BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(const wchar_t* text,
                                                                 DWORD revision,
                                                                 PSECURITY_DESCRIPTOR* made,
                                                                 ULONG* size) {
  static decltype(&::ConvertStringSecurityDescriptorToSecurityDescriptorW) fn = nullptr;
  return Lookup(fn, "ConvertStringSecurityDescriptorToSecurityDescriptorW")
             ? fn(text, revision, made, size)
             : FALSE;
}

}  // namespace advapi

using KernelHandle = UniqueHandle<KernelHandleTraits>;
using FileHandle = UniqueHandle<FileHandleTraits>;
using FindHandle = UniqueHandle<FindHandleTraits>;
using ModuleHandle = UniqueHandle<ModuleTraits>;
using RegKey = UniqueHandle<RegKeyTraits>;

}  // namespace sfx
