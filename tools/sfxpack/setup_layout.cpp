/*
 * Reads a setup's structure with ReadSetup and writes it as a line-per-item text file;
 * SetupLayoutText does the formatting and WriteSetupLayout adds the reading and writing.
 */
#include "sfxpack/setup_layout.h"

#include "sfxpack/host.h"

namespace sfx::pack {

std::string SetupLayoutText(const SetupInfo& info) {
  std::string text = "signed " + std::to_string(info.signedLength) + "\n";
  text += "main " + std::to_string(info.mainProgramOffset) + " " +
          std::to_string(info.mainProgramLength) + "\n";
  for (const SfxFileEntry& entry : info.files) {
    text += "file " + std::to_string(entry.offset) + " " + std::to_string(entry.length) + " " +
            std::to_string(entry.time) + " ";
    // Each UTF-16 unit keeps only its low byte, which matches Latin-1 for names up to U+00FF.
    for (char16_t c : entry.name) text += static_cast<char>(c);
    text += "\n";
  }
  return text;
}

PackResult WriteSetupLayout(const std::u16string& setupPath, const std::u16string& layoutPath) {
  SetupInfo info;
  PackResult result = ReadSetup(setupPath, info);
  if (!result.ok()) return result;
  const std::string text = SetupLayoutText(info);
  host::File out;
  std::string error;
  // Stops at the first failing step, and `error` then holds that step's reason.
  if (!out.Create(layoutPath, error) || !out.Write(text.data(), text.size(), error) ||
      !out.Close(error)) {
    return Failure(PackError::kWriteFailed, "cannot write the layout: " + error);
  }
  // Returns ReadSetup's result, not a fresh success, so any warnings it carries reach the caller.
  return result;
}

}  // namespace sfx::pack
