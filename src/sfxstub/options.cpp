#include "sfxstub/options.h"

namespace sfx {
namespace {

bool Contains(const std::u16string& text, const char16_t* word) {
  return text.find(word) != std::u16string::npos;
}

constexpr size_t kAutorunLength = 8;  // "/Autorun"

}  // namespace

bool ParseOptions(const std::u16string& argumentText, ModeFlags& modes) {
  bool wantWindow = false;
  if (Contains(argumentText, u"/silent") || Contains(argumentText, u"/verysilent")) {
    modes.silentMode = true;
  } else if (!Contains(argumentText, u"/oem") && !Contains(argumentText, u"/msi")) {
    wantWindow = true;
  }
  if (Contains(argumentText, u"/msi")) modes.msiMode = true;
  if (Contains(argumentText, u"/Autorun")) modes.autorunMode = true;
  return wantWindow;
}

uint32_t MapExitCodeForMsi(uint32_t code) {
  if (code == kSuccess || code == kSfxSuccessCode) return 0;
  if (code == kErrorCancelled) return kErrorInstallUserExit;
  return kErrorInstallFailure;
}

std::u16string ArgumentText(const char16_t* commandLine) {
  if (commandLine == nullptr) return {};
  const char16_t* p = commandLine;
  bool quoted = false;
  for (; *p != 0; ++p) {
    if (*p == u'"') {
      quoted = !quoted;
    } else if (*p <= u' ' && !quoted) {
      break;
    }
  }
  while (*p != 0 && *p <= u' ') ++p;
  return std::u16string(p);
}

std::u16string AutorunArguments(const std::u16string& argumentText) {
  if (argumentText.size() <= kAutorunLength) return {};
  const size_t blank = argumentText.find(u' ', kAutorunLength);
  if (blank == std::u16string::npos) return {};
  return argumentText.substr(blank);
}

}  // namespace sfx
