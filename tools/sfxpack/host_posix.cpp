/*
 * Implements the host layer for POSIX systems: paths are the UTF-8 form of the UTF-16 ones, and
 * failures carry strerror's text. File wraps one descriptor opened with O_CLOEXEC, so commands run
 * later do not inherit it. A single handler for SIGINT, SIGTERM and SIGHUP is installed when first
 * needed and shares state with three callers: RunShellCommand records the command's process group,
 * RemoveOnInterrupt arms path slots, and AskTerminal arms the saved terminal settings. On a signal
 * the handler ends the group first, then deletes the armed files, then restores the terminal, and
 * finally re-raises the signal with its default action.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/u16.h"
#include "sfxpack/host.h"
#include "sfxpack/host_io.h"

namespace sfx::pack::host {
namespace {

std::string Native(const std::u16string& path) { return ToUtf8(path); }

std::string ErrorText(int number) { return std::strerror(number); }

// The paths RemoveOnInterrupt names, as the signal handler needs them: a
// slot is armed only while its path is complete.
constexpr int kInterruptSlots = 8;
// Fixed buffers because the handler cannot allocate; a path of 4096 bytes or more (with its
// terminator) is never stored.
char g_interruptPaths[kInterruptSlots][4096];
// A slot is set to 1 only after its path has been copied, so the handler never reads a
// half-written path.
volatile std::sig_atomic_t g_interruptArmed[kInterruptSlots] = {};

// The process group of the command RunShellCommand waits for; 0 when none.
volatile pid_t g_commandGroup = 0;

// The terminal whose echo AskTerminal turned off, and its settings before.
int g_terminalFd = -1;
struct termios g_terminalSettings;
// Nonzero only between saving the terminal's settings and putting them back.
volatile std::sig_atomic_t g_terminalArmed = 0;

// Passes `signal` on to the running command's process group and waits for
// the group to end: a while for it to stop as it sees fit, then SIGKILL, so
// that nothing of it writes after this process has cleaned up.
void EndCommandGroup(int signal) {
  const pid_t group = g_commandGroup;
  // Zero means no command is running; kill with a negative pid signals every process in the group.
  if (group <= 0) return;
  ::kill(-group, signal);
  // 20 ms ticks: 150 of them make the 3-second grace period before SIGKILL.
  const struct timespec tick = {0, 20 * 1000 * 1000};
  for (int waited = 0;; ++waited) {
    // The shell is our child: reap it, or it stays in the group as a zombie.
    ::waitpid(group, nullptr, WNOHANG);
    // Signal 0 sends nothing; ESRCH means no process of the group is left, so the wait is over.
    if (::kill(-group, 0) != 0 && errno == ESRCH) break;
    if (waited == 150) {  // 3 seconds
      ::kill(-group, SIGKILL);
      ::waitpid(group, nullptr, 0);
      break;
    }
    ::nanosleep(&tick, nullptr);
  }
  g_commandGroup = 0;
}

// Saves errno around the cleanup. Resetting the action to SIG_DFL before raising makes the process
// end with the signal's own status, as if no handler had run.
extern "C" void OnInterrupt(int signal) {
  const int savedErrno = errno;
  EndCommandGroup(signal);
  // After the command: it may have been about to write one of these.
  for (int slot = 0; slot < kInterruptSlots; ++slot) {
    if (g_interruptArmed[slot]) ::unlink(g_interruptPaths[slot]);
  }
  if (g_terminalArmed) ::tcsetattr(g_terminalFd, TCSANOW, &g_terminalSettings);
  std::signal(signal, SIG_DFL);
  errno = savedErrno;
  std::raise(signal);
}

// The static flag makes later calls do nothing. The empty sa_mask leaves other signals unblocked
// while the handler runs.
void InstallInterruptHandler() {
  static bool installed = false;
  if (installed) return;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal the caller ignores (nohup, background jobs) stays ignored.
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
  installed = true;
}

// Best effort for the prompt: a failed write or one that moves nothing simply stops, while an
// interrupted write is retried.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Volatile stores, so that zeroing a buffer about to go out of scope is not optimised away.
void Wipe(void* bytes, size_t count) {
  volatile char* cursor = static_cast<volatile char*>(bytes);
  while (count-- != 0) *cursor++ = 0;
}

}  // namespace

bool Stat(const std::u16string& path, FileStat& stat, std::string& error) {
  struct stat st {};
  // stat follows symbolic links, so the result describes the file a link points to.
  if (::stat(Native(path).c_str(), &st) != 0) {
    error = ErrorText(errno);
    return false;
  }
  stat.size = static_cast<uint64_t>(st.st_size);
  // Only the whole seconds of the modification time are kept.
  stat.writeTime = static_cast<int64_t>(st.st_mtim.tv_sec);
  stat.volume = static_cast<uint64_t>(st.st_dev);
  stat.index = static_cast<uint64_t>(st.st_ino);
  stat.directory = S_ISDIR(st.st_mode);
  stat.stream = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
  return true;
}

// Discards the outcome of closing; callers that must know about errors call Close(error) first.
File::~File() { Close(); }

bool File::OpenRead(const std::u16string& path, std::string& error) {
  Close();
  fd_ = ::open(Native(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) error = ErrorText(errno);
  return fd_ >= 0;
}

bool File::CreateNew(const std::u16string& path, std::string& error) {
  Close();
  // O_EXCL makes the open fail with EEXIST when anything already stands at the path, a symbolic
  // link included.
  fd_ = ::open(Native(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) error = ErrorText(errno);
  return fd_ >= 0;
}

bool File::CreateTemporary(const std::u16string& path, std::string& error) {
  if (!CreateNew(path, error)) return false;
  // Removing the name at once leaves the descriptor as the only reference, so the data goes when
  // it closes. On failure the file is closed and removing the name is tried once more.
  if (::unlink(Native(path).c_str()) != 0) {
    error = ErrorText(errno);
    Close();
    ::unlink(Native(path).c_str());
    return false;
  }
  return true;
}

bool File::Create(const std::u16string& path, std::string& error) {
  Close();
  // O_TRUNC empties an existing file; the 0666 mode is reduced by the umask.
  fd_ = ::open(Native(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) error = ErrorText(errno);
  return fd_ >= 0;
}

namespace io {

// Retries only EINTR; any other failure returns -1 with errno as read left it, for the loops in
// host_file.cpp.
long ReadSome(int fd, void* buffer, size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

long WriteSome(int fd, const void* buffer, size_t count) {
  for (;;) {
    const ssize_t n = ::write(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

}  // namespace io

bool File::Seek(uint64_t offset, std::string& error) {
  // The offset counts from the start of the file; lseek on a pipe fails with ESPIPE.
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    error = ErrorText(errno);
    return false;
  }
  return true;
}

bool File::Close(std::string& error) {
  if (fd_ < 0) return true;
  // fsync comes before close, so write errors that only show when data reaches the disk are
  // reported. EINVAL counts as success because such descriptors cannot be synced. errno is saved
  // after each call because the next call may change it.
  const bool synced = ::fsync(fd_) == 0 || errno == EINVAL;  // EINVAL: a pipe or device
  const int syncError = errno;
  const bool closed = ::close(fd_) == 0;
  const int closeError = errno;
  fd_ = -1;
  // When both calls fail, the sync error is the one reported; the descriptor is given up either
  // way.
  if (!synced)
    error = ErrorText(syncError);
  else if (!closed)
    error = ErrorText(closeError);
  return synced && closed;
}

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Replace(const std::u16string& from, const std::u16string& to, std::string& error) {
  // rename replaces an existing `to` in one step; between different file systems it fails with
  // EXDEV.
  if (::rename(Native(from).c_str(), Native(to).c_str()) != 0) {
    error = ErrorText(errno);
    return false;
  }
  return true;
}

bool Remove(const std::u16string& path) {
  // A path that is already missing (ENOENT) counts as removed.
  return ::unlink(Native(path).c_str()) == 0 || errno == ENOENT;
}

bool MakeDirectories(const std::u16string& path, std::string& error) {
  const std::string native = Native(path);
  // Calls mkdir for each prefix that ends before a '/' and for the whole path: "/a/b" tries "/a",
  // then "/a/b". Starting at 1 skips the empty prefix before a leading '/'.
  for (size_t at = 1; at <= native.size(); ++at) {
    if (at != native.size() && native[at] != '/') continue;
    const std::string part = native.substr(0, at);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      error = ErrorText(errno);
      return false;
    }
  }
  struct stat st {};
  // EEXIST also hides a non-folder already standing there, so the final stat checks that the path
  // is a folder.
  if (::stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = ErrorText(ENOTDIR);
    return false;
  }
  return true;
}

bool ListFolder(const std::u16string& path, std::vector<std::u16string>& names,
                std::string& error) {
  DIR* folder = ::opendir(Native(path).c_str());
  if (folder == nullptr) {
    error = ErrorText(errno);
    return false;
  }
  names.clear();
  // readdir returns null both at the end and on failure; clearing errno first tells the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(FromUtf8(name));
  }
  const int failure = errno;
  ::closedir(folder);
  if (failure != 0) {
    error = ErrorText(failure);
    return false;
  }
  return true;
}

bool SetFileTime(const std::u16string& path, int64_t time, std::string& error) {
  // Both times are set to the same whole second, with zero nanoseconds; flag 0 follows a symbolic
  // link.
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(time);
  times[1].tv_sec = static_cast<time_t>(time);
  if (::utimensat(AT_FDCWD, Native(path).c_str(), times, 0) != 0) {
    error = ErrorText(errno);
    return false;
  }
  return true;
}

bool IsPathSeparator(char16_t c) { return c == u'/'; }
char16_t PathSeparator() { return u'/'; }

bool GetEnvironment(const char* name, std::u16string& value) {
  const char* text = std::getenv(name);
  if (text == nullptr) return false;
  value = FromUtf8(text);
  return true;
}

bool GetEnvironmentText(const std::string& name, std::string& value) {
  const char* text = std::getenv(name.c_str());
  if (text == nullptr) return false;
  value = text;
  return true;
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }
bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

size_t StderrColumns() {
  struct winsize size {};
  return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::u16string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return FromUtf8(folder != nullptr && *folder != '\0' ? folder : "/tmp");
}

bool WriteStdout(const void* data, size_t count, std::string& error) {
  // Flushing stdio's buffer first keeps text already printed through stdout ahead of these raw
  // bytes.
  std::fflush(stdout);
  const auto* cursor = static_cast<const char*>(data);
  while (count != 0) {
    const ssize_t n = ::write(STDOUT_FILENO, cursor, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = ErrorText(errno);
      return false;
    }
    cursor += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

std::string RuntimeErrorText(int number) { return ErrorText(number); }

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

bool RunShellCommand(const std::u16string& command,
                     const std::vector<EnvironmentVariable>& environment, int& exitCode,
                     std::string& error) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  const std::string text = ToUtf8(command);
  // The given variables come first in envp, followed by each inherited entry whose name matches
  // none of them. A match needs the whole name followed by '=', so PATH does not drop PATHX. envp
  // points into these strings, which stay alive until execve.
  std::vector<std::string> assignments;
  for (const EnvironmentVariable& variable : environment) {
    assignments.push_back(std::string(variable.name) + "=" + ToUtf8(variable.value));
  }
  std::vector<char*> envp;
  for (std::string& assignment : assignments) envp.push_back(&assignment[0]);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool replaced = false;
    for (const EnvironmentVariable& variable : environment) {
      const size_t length = std::strlen(variable.name);
      replaced =
          replaced || (std::strncmp(*entry, variable.name, length) == 0 && (*entry)[length] == '=');
    }
    if (!replaced) envp.push_back(*entry);
  }
  envp.push_back(nullptr);
  const char* const argv[] = {"sh", "-c", text.c_str(), nullptr};

  // Flushing every stdio stream before fork keeps buffered output from being written twice, once
  // by each process.
  std::fflush(nullptr);
  // The command runs in a process group of its own, which an interruption
  // of this process ends and waits for (see OnInterrupt): a Ctrl-C, a
  // termination request or a lost terminal leaves nothing of it running.
  // The signals wait until the group is known.
  InstallInterruptHandler();
  // The interrupt signals are blocked until g_commandGroup is set, so a Ctrl-C just after fork
  // cannot leave the child running; a pending signal is delivered once the mask is restored.
  sigset_t interrupts, before;
  sigemptyset(&interrupts);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, signal);
  ::sigprocmask(SIG_BLOCK, &interrupts, &before);
  const pid_t child = ::fork();
  if (child < 0) {
    const int number = errno;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    error = ErrorText(number);
    return false;
  }
  if (child == 0) {
    ::setpgid(0, 0);
    // The command's output joins this process's messages: stdout may carry
    // a setup.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::execve("/bin/sh", const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  ::setpgid(child, child);  // also here: whichever of the two runs first
  // Set before the signals are unblocked, so any interrupt handled from now on reaches the group.
  g_commandGroup = child;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  int status = 0;
  // waitpid is retried after EINTR; any other failure clears the group and returns false.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      const int number = errno;
      g_commandGroup = 0;
      error = ErrorText(number);
      return false;
    }
  }
  g_commandGroup = 0;
  // Example: a command ended by SIGINT (2) gives 130; the child's _exit(127) stands for an execve
  // that failed.
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

void PrepareConsole() {}

void RemoveOnInterrupt(const std::u16string& path) {
  const std::string native = Native(path);
  // An empty or too-long path is not registered, and neither is any path once all eight slots are
  // armed; in each case nothing is reported.
  if (native.empty() || native.size() >= sizeof g_interruptPaths[0]) return;
  for (int slot = 0; slot < kInterruptSlots; ++slot) {
    if (g_interruptArmed[slot]) continue;
    // The path and its terminator are copied, and the handler installed, before the slot is armed.
    std::memcpy(g_interruptPaths[slot], native.c_str(), native.size() + 1);
    InstallInterruptHandler();
    g_interruptArmed[slot] = 1;
    return;
  }
}

void KeepOnInterrupt(const std::u16string& path) {
  const std::string native = Native(path);
  for (int slot = 0; slot < kInterruptSlots; ++slot) {
    // Only the first armed slot holding the path is cleared, so a path registered twice needs two
    // calls.
    if (g_interruptArmed[slot] && native == g_interruptPaths[slot]) {
      g_interruptArmed[slot] = 0;
      return;
    }
  }
}

TerminalAnswer AskTerminal(const std::string& prompt, std::string& secret, std::string& error) {
  secret.clear();
  // The controlling terminal, whatever stdin and stdout are redirected to;
  // a process without one (setsid, a daemon, most CI runners) gets ENXIO.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Any failure to open, not only ENXIO, counts as having no terminal.
  if (fd < 0) return TerminalAnswer::kNoTerminal;
  struct termios saved {};
  // A descriptor whose settings cannot be read is treated as no terminal as well.
  if (::tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    return TerminalAnswer::kNoTerminal;
  }
  struct termios quiet = saved;
  // ICANON stays on, so the terminal still gathers the line and handles erasing; only the echo
  // flags are cleared.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  // The settings are stored for the handler before it is armed, so an interrupt from here on
  // restores echo.
  g_terminalFd = fd;
  g_terminalSettings = saved;
  InstallInterruptHandler();
  g_terminalArmed = 1;
  // TCSAFLUSH drops what was typed ahead, before echo went off.
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
    error = ErrorText(errno);
    g_terminalArmed = 0;
    ::close(fd);
    return TerminalAnswer::kFailed;
  }
  WriteAll(fd, prompt);
  // One byte beyond the limit lets a 1024-byte secret followed by '\r' fit before the '\r' is
  // dropped.
  char line[kMostSecretSize + 1];
  size_t length = 0;
  bool tooLong = false, failed = false;
  for (;;) {
    char c = 0;
    // Reading one byte at a time consumes nothing after the newline.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = ErrorText(errno);
      failed = true;
      break;
    }
    // An end of file (n == 0, such as Ctrl-D on an empty line) ends the line just as a newline
    // does.
    if (n == 0 || c == '\n') break;
    // Bytes past the buffer are still read, so the whole line is consumed, but tooLong makes the
    // answer fail.
    if (length < sizeof line)
      line[length++] = c;
    else
      tooLong = true;
    c = 0;
  }
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  g_terminalArmed = 0;
  // Echo was off, so the user's Enter showed nothing; this newline moves the cursor on.
  WriteAll(fd, "\n");
  ::close(fd);
  // Drops the CR of a CR LF line end.
  if (length != 0 && line[length - 1] == '\r') --length;
  // Example: 1024 bytes plus '\r' are stored as 1025, become 1024 after the strip, and are
  // accepted; 1025 bytes without '\r' stay 1025 and are refused.
  if (!failed && (tooLong || length > kMostSecretSize)) {
    error = "the pass phrase is longer than " + std::to_string(kMostSecretSize) + " bytes";
    failed = true;
  }
  if (!failed) secret.assign(line, length);
  // The local copy is wiped whatever the outcome.
  Wipe(line, sizeof line);
  return failed ? TerminalAnswer::kFailed : TerminalAnswer::kRead;
}

}  // namespace sfx::pack::host
