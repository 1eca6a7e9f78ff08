/*
 * Builds the setup program's command line by appending a fixed template to the archive's text and
 * replacing four placeholders in turn, and quotes a program path into a launch line kept under the
 * system limit.
 */
#include "sfxstub/command_line.h"

namespace sfx {

const char16_t kSetupTemplate[] = u" /srcpath \"%SRCPATH%\" /sfxname \"%SFXNAME%\"";

void ReplacePlaceholder(std::u16string& text, const char16_t* placeholder, const char16_t* value) {
  if (placeholder == nullptr || value == nullptr) return;
  const std::u16string from(placeholder);
  const std::u16string to(value);
  if (from.empty() || from == to) return;
  // Example: placeholder %P%, value x%P%, text holding x%P%: that copy first goes back to %P%,
  // then each %P% becomes x%P% exactly once.
  if (to.find(from) != std::u16string::npos && text.find(to) != std::u16string::npos) {
    ReplacePlaceholder(text, value, placeholder);
  }
  size_t at = 0;
  while ((at = text.find(from, at)) != std::u16string::npos) {
    text.replace(at, from.size(), to);
    // Jumping past the inserted value keeps a value that contains the placeholder from being
    // expanded again.
    at += to.size();
  }
}

std::u16string BuildSetupCommandLine(const std::u16string& commandLineTemplate,
                                     const std::u16string& sfxName, const std::u16string& sourceDir,
                                     const std::u16string& workDir,
                                     const std::u16string& argumentText) {
  std::u16string line = commandLineTemplate;
  line += kSetupTemplate;
  ReplacePlaceholder(line, u"%SFXNAME%", sfxName.c_str());
  // Later replacements scan the whole line, so a setup name inserted above that holds %SRCPATH%
  // gets that text expanded too.
  ReplacePlaceholder(line, u"%SRCPATH%", sourceDir.c_str());
  ReplacePlaceholder(line, u"%TMPPATH%", workDir.c_str());
  ReplacePlaceholder(line, u"%CMDLINE%", argumentText.c_str());
  return line;
}

std::u16string BuildSetupCommandLine(const SfxDirectory& directory, const std::u16string& sourceDir,
                                     const std::u16string& workDir,
                                     const std::u16string& argumentText) {
  return BuildSetupCommandLine(directory.commandLineTemplate, directory.sfxName, sourceDir, workDir,
                               argumentText);
}

bool ComposeLaunchCommandLine(const std::u16string& programPath, const std::u16string* arguments,
                              std::u16string& out) {
  out.clear();
  // Two quotes around the path, one blank before any arguments: a 100-character path with 20
  // characters of arguments needs 123 characters plus the terminator.
  size_t length = programPath.size() + 2;
  if (arguments != nullptr) length += 1 + arguments->size();
  if (length + 1 > kMaxLaunchCommandLine) return false;
  out.reserve(length);
  out += u'"';
  out += programPath;
  out += u'"';
  if (arguments != nullptr) {
    out += u' ';
    out += *arguments;
  }
  return true;
}

}  // namespace sfx
