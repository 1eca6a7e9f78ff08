// The working directory and the file utilities of the run.
#pragma once

#include <windows.h>

#include <string>

#include "common/result_codes.h"

namespace sfx {

// Paths put together in fixed buffers hold at most this many characters,
// terminator included.
constexpr size_t kMaxPath = 260;

// Creates a fresh working directory "_nv_sfx.tm~" + letter + five digits
// of the thread id in the temporary folder ("TEMP", else "TMP", else
// "C:\TEMP") and returns its path, which never ends with a backslash. Only
// a directory that this call itself created is returned: a name taken
// before or while trying moves on to the next letter. Returns an empty
// string when no directory could be made; the caller must then write
// nothing. When the process is elevated the directory gets the protected
// descriptor of WorkDirSecurity instead of the temporary folder's.
std::u16string CreateWorkDir();

// The security of the working directory of an elevated run: a protected
// DACL (nothing inherited from the temporary folder) with full control for
// Administrators and SYSTEM and read and execute for the user, as
// ProtectedWorkDirSddl writes it. attributes() is null, the system's
// default, when the process is not elevated or the descriptor cannot be
// made.
class WorkDirSecurity {
 public:
  WorkDirSecurity();
  ~WorkDirSecurity();
  WorkDirSecurity(const WorkDirSecurity&) = delete;
  WorkDirSecurity& operator=(const WorkDirSecurity&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_ = {};
};

// The descriptor of WorkDirSecurity in the system's text form.
std::u16string ProtectedWorkDirSddl(const std::u16string& userSid);

// The temporary folder that CreateWorkDir uses, created when missing.
std::u16string ChooseTempFolder();

// Deletes one file; retries 10 times, 200 ms apart, while it fails.
void DeleteFileRetry(const std::u16string& path);

// Copies a file over an existing target; retries like DeleteFileRetry.
// Returns 0, or the system's code of the last failed attempt.
Result CopyFileRetry(const std::u16string& from, const std::u16string& to);

// Writes the `size` bytes at `data` to `path` in one call, replacing a file
// that is there. The file must then hold exactly those bytes: a write that
// fails or comes up short deletes it again. Returns 0, or the system's code
// of the failure (112 when the disk is full).
Result WriteWholeFile(const std::u16string& path, const void* data, uint32_t size);

// WriteWholeFile, tried again like DeleteFileRetry while it fails. Returns
// 0, or the system's code of the last failed attempt.
Result WriteWholeFileRetry(const std::u16string& path, const void* data, uint32_t size);

// Removes the directories matching `path` with the entries matching `mask`.
// With `recurse`, subdirectories are removed the same way (a directory link
// is removed itself, never followed); without it they are handed to
// DeleteFileRetry like files. Returns 0, or the error code of the most
// recent directory removal that failed.
Result RemoveDirTree(const std::u16string& path, const char16_t* mask, bool recurse);

}  // namespace sfx
