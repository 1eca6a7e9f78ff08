// The setup program's command line: the archive's "CMDL" text, the fixed
// template and four placeholders; and the command line of a launch.
#pragma once

#include <string>

#include "archive/sfx_directory.h"

namespace sfx {

// The template appended to the archive's "CMDL" text.
extern const char16_t kSetupTemplate[];

// Replaces every occurrence of `placeholder` in `text` by `value`, left to
// right, never searching inserted text again. When the value contains the
// placeholder and the text already holds the value, those copies are first
// turned back into the placeholder, so the value is never nested into
// itself. A null placeholder or value, or a value equal to its placeholder,
// leaves the text unchanged.
void ReplacePlaceholder(std::u16string& text, const char16_t* placeholder, const char16_t* value);

// "CMDL" text + template, then "%SFXNAME%", "%SRCPATH%", "%TMPPATH%" and
// "%CMDLINE%" replaced in that order.
std::u16string BuildSetupCommandLine(const std::u16string& commandLineTemplate,
                                     const std::u16string& sfxName, const std::u16string& sourceDir,
                                     const std::u16string& workDir,
                                     const std::u16string& argumentText);

// The same, with the template and the setup name taken from the directory.
std::u16string BuildSetupCommandLine(const SfxDirectory& directory, const std::u16string& sourceDir,
                                     const std::u16string& workDir,
                                     const std::u16string& argumentText);

// The system's limit for a process command line, terminator included.
constexpr size_t kMaxLaunchCommandLine = 32767;

// The command line of a launch: the program path in double quotes, then,
// when `arguments` is given (even empty), a blank and the arguments.
// Returns false, leaving `out` empty, when the result and its terminator
// would not fit in kMaxLaunchCommandLine characters.
bool ComposeLaunchCommandLine(const std::u16string& programPath, const std::u16string* arguments,
                              std::u16string& out);

}  // namespace sfx
