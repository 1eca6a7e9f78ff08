// The packaging tool's few needs of the host system that the file objects
// do not cover: 64-bit file sizes and times, files written with the
// system's own error texts, replacing a file by renaming, creating folders,
// the console. Paths are UTF-16 and are converted to the host's form in
// host_posix.cpp / host_windows.cpp and nowhere else. Every failure comes
// with the system's one-line error text (as strerror gives it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sfx::pack::host {

struct FileStat {
  uint64_t size = 0;
  int64_t writeTime = 0;  // last write, seconds since 1970-01-01 00:00:00 UTC
  bool directory = false;
  // A pipe, socket or character device: a stream that cannot be read twice
  // or from its end.
  bool stream = false;
  // Which file it is: two paths with the same nonzero pair name one file
  // (device and inode; on Windows volume serial number and file index).
  uint64_t volume = 0, index = 0;
};

// Size, last-write time and kind of the file or folder at `path`.
bool Stat(const std::u16string& path, FileStat& stat, std::string& error);

// A file opened by path; closes itself when destroyed. Reads and writes
// move all bytes or fail; errors are the system's texts.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool OpenRead(const std::u16string& path, std::string& error);
  // Creates a new file that must not exist yet (readable and writable).
  bool CreateNew(const std::u16string& path, std::string& error);
  // Creates or truncates a file.
  bool Create(const std::u16string& path, std::string& error);
  // Creates a new file at `path`, which must not exist yet, for reading and
  // writing, that nobody else sees and that is gone when it is closed or
  // the process ends, however it ends: on POSIX systems its name is removed
  // at once, on Windows the system deletes it when its last handle closes.
  bool CreateTemporary(const std::u16string& path, std::string& error);
  bool Read(void* buffer, size_t count, std::string& error);
  // Reads up to `count` bytes, fewer only at the end of the file or pipe;
  // `got` receives how many.
  bool ReadUpTo(void* buffer, size_t count, size_t& got, std::string& error);
  bool Write(const void* buffer, size_t count, std::string& error);
  bool Seek(uint64_t offset, std::string& error);
  // Flushes to disk and closes; false (with the text) when that fails.
  bool Close(std::string& error);
  // Closes without looking at the outcome.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Renames `from` to `to`, replacing a file that exists there.
bool Replace(const std::u16string& from, const std::u16string& to, std::string& error);

// Deletes a file; true when it is gone afterwards.
bool Remove(const std::u16string& path);

// Creates `path` and any missing folders above it; true when it exists as a
// folder afterwards.
bool MakeDirectories(const std::u16string& path, std::string& error);

// The names of the entries of the folder at `path` ("." and ".." left
// out), in no particular order.
bool ListFolder(const std::u16string& path, std::vector<std::u16string>& names, std::string& error);

// Sets a file's last-access and last-write times (seconds since 1970 UTC).
bool SetFileTime(const std::u16string& path, int64_t time, std::string& error);

// True when `c` separates path components on this host.
bool IsPathSeparator(char16_t c);
// The separator this host puts between a folder and a name.
char16_t PathSeparator();

// The value of an environment variable; false when it is not set.
bool GetEnvironment(const char* name, std::u16string& value);

// The same as UTF-8 bytes: on POSIX systems the bytes as they are set, on
// Windows the UTF-16 value converted. The caller owns (and may wipe) the
// copy in `value`.
bool GetEnvironmentText(const std::string& name, std::string& value);

// Asks for a secret on the terminal: POSIX systems write `prompt` to
// /dev/tty and read one line from it with echo off; Windows does the same
// on the console (CONIN$ and CONOUT$). The terminal's settings are put back
// afterwards, also when the process is interrupted while it waits. At most
// kMostSecretSize bytes are kept (UTF-8); the line end is not. kNoTerminal
// when the process has no terminal (a service, a CI job, a process without a
// controlling terminal): nothing is asked then.
constexpr size_t kMostSecretSize = 1024;
enum class TerminalAnswer { kRead, kNoTerminal, kFailed };
TerminalAnswer AskTerminal(const std::string& prompt, std::string& secret, std::string& error);

bool StderrIsTerminal();
// The width of the terminal that stderr shows on, in columns, as it is now
// (the user may resize it); 0 when unknown.
size_t StderrColumns();
bool StdoutIsTerminal();

// The folder for temporary files: $TMPDIR or /tmp; on Windows, what
// GetTempPathW gives.
std::u16string TemporaryFolder();

// Writes all bytes to the standard output, binary.
bool WriteStdout(const void* data, size_t count, std::string& error);

// The host's own text for a C runtime error number (strerror).
std::string RuntimeErrorText(int number);
uint32_t ProcessId();

// Runs `command` through the system's command interpreter (/bin/sh -c on
// POSIX systems, cmd.exe on Windows) with the variables of `environment`
// added to this process's environment, and waits for it. The command's
// output goes to this process's stderr (its stdout may carry a setup). Returns true when it
// ran, with its exit status in `exitCode` (a signal that ended it counts as
// 128 plus its number); false with the system's text when it could not be
// started. On POSIX systems the command runs in a process group of its own;
// when this process is interrupted meanwhile, the group gets the signal and
// is waited for (killed after a few seconds) before the process ends.
struct EnvironmentVariable {
  const char* name;
  std::u16string value;
};
bool RunShellCommand(const std::u16string& command,
                     const std::vector<EnvironmentVariable>& environment, int& exitCode,
                     std::string& error);

// Makes the console show UTF-8 output as text (Windows); nothing elsewhere.
void PrepareConsole();

// From now on, an interruption of the process (Ctrl-C, termination request,
// a lost terminal) deletes the file at `path` before the process ends,
// after ending a command RunShellCommand runs. Several files may be named
// at once (up to eight); an empty path is ignored. Best effort: the file
// may still be open.
void RemoveOnInterrupt(const std::u16string& path);
// Takes `path` off that list: it is gone already, or it is to stay.
void KeepOnInterrupt(const std::u16string& path);

}  // namespace sfx::pack::host
