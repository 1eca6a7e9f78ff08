// Windows-side helpers for tests that start programs: full 32-bit exit
// codes, a changed environment, and the message boxes a program shows.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sfx::test {

using EnvList = std::vector<std::pair<std::u16string, std::u16string>>;

// Sets environment variables of this process for its lifetime and puts the
// old values back afterwards. An empty value removes the variable.
class ScopedEnv {
 public:
  explicit ScopedEnv(const EnvList& changes);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::u16string, std::pair<bool, std::u16string>>> saved_;
};

struct MessageBoxSeen {
  std::u16string caption;
  std::u16string text;
  std::u16string ownerImage;         // full path of the program that showed it
  bool progressWindowShown = false;  // that program showed its progress window meanwhile
};

struct RunResult {
  bool started = false;
  DWORD startError = 0;
  bool finished = false;  // ended before the time limit
  uint32_t exitCode = 0;
  std::vector<MessageBoxSeen> boxes;
};

// Starts `exe` with command line "\"exe\" args" and the environment
// changes, waits up to `timeoutMs`, closing every dialog box captioned
// `boxCaption` that it or a process it started shows, and recording it. A
// program still running at the limit is terminated.
RunResult RunProgram(const std::u16string& exe, const std::u16string& args, const EnvList& env,
                     DWORD timeoutMs = 30000, const wchar_t* boxCaption = L"Setup Selfextract");

// The names of the entries of a folder, "." and ".." left out.
std::vector<std::u16string> ListFolder(const std::u16string& folder);

}  // namespace sfx::test
