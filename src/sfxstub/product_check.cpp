// The installed-product check and the edition query: the file search, the
// registry and the library loader around the decisions of product_rules.h.
#include "sfxstub/product_check.h"

#include <optional>
#include <vector>

#include "common/join_path.h"
#include "sfxstub/messages.h"
#include "sfxstub/product_rules.h"
#include "sfxstub/run.h"
#include "win32/win32.h"
#include "ui/progress_window.h"

namespace sfx {
namespace {

// "prodlinkCopySfx": the path (UTF-16 or 8-bit) and the address of the
// run's exit-code variable; 0 when the library has taken the program.
using CopySfxFunction = int32_t(WINAPI*)(const void* path, uint32_t* status);

// The name of the first entry that `pattern` matches in `folder`.
std::optional<std::u16string> FirstMatch(const std::u16string& folder, const char16_t* pattern) {
  WIN32_FIND_DATAW data;
  FindHandle find(FindFirstFileW(W(JoinPath(folder, pattern)), &data));
  if (!find) return std::nullopt;
  return std::u16string(U(data.cFileName));
}

class SystemProductRegistry final : public ProductRegistry {
 public:
  bool Open(const char16_t* keyPath) override {
    key_.reset();
    HKEY key = nullptr;
    // The 32-bit view, which is where the product's 32-bit setup wrote.
    if (advapi::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(keyPath), 0, KEY_READ | KEY_WOW64_32KEY,
                              &key) != ERROR_SUCCESS) {
      return false;
    }
    key_.reset(key);
    return true;
  }

  std::optional<std::u16string> Read(const char16_t* name, size_t capacity) override {
    if (!key_) return std::nullopt;
    // The registry counts the size in bytes: the whole buffer and no more,
    // given afresh to every read. The buffer starts zeroed, so a value
    // stored without its terminating zero still ends inside it when it is
    // shorter than the buffer.
    std::vector<char16_t> buffer(capacity, u'\0');
    DWORD size = static_cast<DWORD>(capacity * sizeof(char16_t));
    if (advapi::RegQueryValueExW(key_.get(), W(name), nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    return TerminatedText(buffer.data(), capacity);
  }

 private:
  RegKey key_;
};

// The values the registry reads left, kept for the life of the process.
ProductValues& KeptValues() {
  static ProductValues values;
  return values;
}

std::optional<std::u16string> ShortPathOf(const std::u16string& path) {
  const DWORD needed = GetShortPathNameW(W(path), nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::vector<wchar_t> buffer(needed, L'\0');
  const DWORD n = GetShortPathNameW(W(path), buffer.data(), needed);
  if (n == 0 || n >= needed) return std::nullopt;
  return std::u16string(U(buffer.data()), n);
}

// The path a legacy library receives. Its 8-bit form would end before the
// first character above U+00FF and so name another file: such a path goes
// by its short form, or not at all.
std::optional<std::string> LegacyArgument(const std::u16string& path) {
  if (auto bytes = LegacyPathBytes(path)) return bytes;
  if (auto shortPath = ShortPathOf(path)) return LegacyPathBytes(*shortPath);
  return std::nullopt;
}

}  // namespace

void CheckInstalledProduct(RunState& run) {
  if (!FirstMatch(run.workDir, kPartPackagePattern)) return;
  const std::optional<std::u16string> edition = FirstMatch(run.workDir, kProductPackagePattern);
  if (!edition || !IsEditionPackageName(*edition)) return;

  SystemProductRegistry registry;
  const std::optional<InstalledProduct> product = FindInstalledProduct(registry, KeptValues());
  // Only an absolute folder: a relative one would have the loader look
  // below the current folder, for a download the downloads folder.
  if (!product || !IsAbsoluteFolder(product->programFolder)) return;

  std::string legacyPath;
  if (product->legacy) {
    std::optional<std::string> bytes = LegacyArgument(run.mainProgramPath);
    if (!bytes) return;
    legacyPath = std::move(*bytes);
  }

  const std::u16string libraryPath = JoinPath(product->programFolder, kProductLibrary);
  // The library's own dependencies are looked for in its folder.
  ModuleHandle library(LoadLibraryExW(W(libraryPath), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  if (!library) return;
  const auto copySfx = reinterpret_cast<CopySfxFunction>(
      reinterpret_cast<void*>(GetProcAddress(library.get(), kCopySfxExport)));
  if (copySfx == nullptr) return;

  const void* pathArgument = product->legacy
                                 ? static_cast<const void*>(legacyPath.c_str())
                                 : static_cast<const void*>(run.mainProgramPath.c_str());
  run.exitCode = 0;
  const int32_t result = copySfx(pathArgument, &run.exitCode);

  switch (JudgeAnswer(result, run.exitCode)) {
    case ProductAnswer::kBusy:
      StopProgressWindow();
      if (!run.modes.silentMode) {
        MessageBoxW(nullptr, W(kProductUpdatingMessage), W(kMessageCaption), MB_ICONERROR);
      }
      // The run ends with the status as its code and without its own box.
      run.modes.silentMode = true;
      run.stopFlag = true;
      run.result = kSfxProductUpdating;
      break;
    case ProductAnswer::kTaken:
      run.mainProgramPath = JoinPath(product->programFolder, kProductSetupCopy);
      run.setupCommandLine += kSpawnForDeleterOption;
      break;
    case ProductAnswer::kDeclined:
      break;
  }
  // `library` is unloaded here, before the check returns.
}

void ApplyEditionQuery(std::u16string& setupCommandLine) {
  if (!IsPackageOld() || !AsksForEdition(setupCommandLine)) return;
  StopProgressWindow();
  setupCommandLine += kInetOption;
}

}  // namespace sfx
