#include "sfxstub/messages.h"

#include <cstdio>

namespace sfx {

const char16_t kMessageCaption[] = u"Setup Selfextract";

const char16_t kProductUpdatingMessage[] =
    u"Setup cannot be started at this time.\nnorvel is currently updating.\n"
    u"Please wait until it finishes and run setup again.";

namespace {

constexpr size_t kMessageBufferLength = 32768;  // characters, terminator included

const char16_t* const kStepTexts[] = {
    u"opening the self-extract archive\n\nTry to download setup file again.\n"
    u"If you use Internet Explorer, clear it's cache before downloading:\n"
    u"Start->Control Panel->Internet Options and Delete Temporary Internet Files.",
    u"extracting main exe",
    u"extracting files",
    u"spawning",
};

}  // namespace

const char16_t* StepText(RunStep step) { return kStepTexts[static_cast<int>(step)]; }

std::u16string FormatErrorMessage(uint32_t code, RunStep step) {
  char numbers[48];
  std::snprintf(numbers, sizeof numbers, "%d (%08X)", static_cast<int32_t>(code),
                static_cast<unsigned>(code));
  std::u16string message = u"An error ";
  for (const char* p = numbers; *p != 0; ++p) message += static_cast<char16_t>(*p);
  message += u" has occured.\nLast performed operation was:\n";
  message += StepText(step);
  message += u"\n\n";
  if (message.size() > kMessageBufferLength - 1) message.resize(kMessageBufferLength - 1);
  return message;
}

}  // namespace sfx
