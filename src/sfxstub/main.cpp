// The stub's entry point: everything else lives in the driver library.
#include <windows.h>

#include "sfxstub/options.h"
#include "sfxstub/run.h"
#include "win32/win32.h"

namespace {

// Libraries loaded by name come from the system folder only, never from
// the folder the stub was downloaded to.
void RestrictDllSearch() {
  using SetDefaultFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  if (auto setDefault = reinterpret_cast<SetDefaultFn>(
          reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")))) {
    setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  RestrictDllSearch();
  try {
    const std::u16string argumentText = sfx::ArgumentText(sfx::U(GetCommandLineW()));
    return static_cast<int>(sfx::RunStub(instance, argumentText));
  } catch (...) {
    // Not even the argument text could be held.
    return static_cast<int>(sfx::kErrorNotEnoughMemory);
  }
}
