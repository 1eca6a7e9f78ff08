// The texts of the run: the step texts and the error message. All in one
// place.
#pragma once

#include <cstdint>
#include <string>

namespace sfx {

// The operation that runs; selects the step text of the error message.
enum class RunStep : int {
  kOpenArchive = 0,
  kExtractMain = 1,
  kExtractFiles = 2,
  kSpawn = 3,
};

// The text shown after "Last performed operation was:".
const char16_t* StepText(RunStep step);

extern const char16_t kMessageCaption[];  // "Setup Selfextract"

// Shown when the installed product answers that it is busy updating.
extern const char16_t kProductUpdatingMessage[];

// "An error %d (%08X) has occured.\nLast performed operation was:\n%s\n\n"
// with the code in signed decimal and as eight upper-case hex digits. The
// result is cut to 32767 characters.
std::u16string FormatErrorMessage(uint32_t code, RunStep step);

}  // namespace sfx
