#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/utime.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/u16.h"
#include "sfxpack/host.h"
#include "sfxpack/host_io.h"
#include "win32/win32.h"

namespace sfx::pack::host {
namespace {

// wchar_t is 16 bits on Windows: the same code units as char16_t.
const wchar_t* Wide(const std::u16string& path) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t expected");
  return reinterpret_cast<const wchar_t*>(path.c_str());
}

std::string ErrorText(int number) { return std::strerror(number); }

// The system's message for a Windows error code, as one line.
std::string SystemText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string message;
  if (length != 0 && text != nullptr)
    message.assign(reinterpret_cast<const char16_t*>(text), length);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r' ||
                              message.back() == u' ' || message.back() == u'.')) {
    message.pop_back();
  }
  if (message.empty()) return "system error " + std::to_string(code);
  return ToUtf8(message);
}

// Transfers go to the runtime in pieces its int results can count.
constexpr size_t kMaxPiece = 1u << 30;

// The paths RemoveOnInterrupt names; the console handler runs on a thread
// of its own, so they are kept in fixed buffers, a slot armed only while its
// path is complete.
constexpr int kInterruptSlots = 8;
constexpr size_t kMostInterruptPath = 32768;
wchar_t g_interruptPaths[kInterruptSlots][kMostInterruptPath];
volatile LONG g_interruptArmed[kInterruptSlots] = {};

// The console input whose echo AskTerminal turned off, and its mode before.
HANDLE g_consoleInput = INVALID_HANDLE_VALUE;
DWORD g_consoleMode = 0;
volatile LONG g_consoleArmed = 0;

BOOL WINAPI OnConsoleEvent(DWORD) {
  // The temp file is opened with FILE_SHARE_DELETE, so the deletion takes
  // effect when the process ends and closes it.
  for (int slot = 0; slot < kInterruptSlots; ++slot) {
    if (g_interruptArmed[slot]) DeleteFileW(g_interruptPaths[slot]);
  }
  // The console outlives the process: give it its echo back.
  if (g_consoleArmed) SetConsoleMode(g_consoleInput, g_consoleMode);
  return FALSE;  // go on with the default handling: end the process
}

void InstallConsoleHandler() {
  static bool installed = false;
  if (!installed) installed = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}

void WriteConsoleText(HANDLE console, const std::u16string& text) {
  DWORD written = 0;
  WriteConsoleW(console, W(text), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

bool Stat(const std::u16string& path, FileStat& stat, std::string& error) {
  struct _stat64 st {};
  if (_wstat64(Wide(path), &st) != 0) {
    error = ErrorText(errno);
    return false;
  }
  stat.size = static_cast<uint64_t>(st.st_size);
  stat.writeTime = static_cast<int64_t>(st.st_mtime);
  stat.directory = (st.st_mode & _S_IFDIR) != 0;
  stat.stream = (st.st_mode & _S_IFMT) == _S_IFCHR || (st.st_mode & _S_IFMT) == _S_IFIFO;
  // The runtime's time is not to be trusted beyond 32 bits (Wine's wraps);
  // the kernel's FILETIME is exact: 100 ns units since 1601-01-01 UTC.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(Wide(path), GetFileExInfoStandard, &data)) {
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                             data.ftLastWriteTime.dwLowDateTime);
    constexpr int64_t kTicksPerSecond = 10000000;
    constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
    stat.writeTime = ticks / kTicksPerSecond - kSecondsFrom1601To1970;
  }
  // The file's identity, through a handle that asks for no access at all.
  const FileHandle handle(CreateFileW(Wide(path), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (handle && GetFileInformationByHandle(handle.get(), &info)) {
    stat.volume = info.dwVolumeSerialNumber + 1ull;  // never 0
    stat.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  return true;
}

// Creates a new file by CreateFileW with `flags` (shared for reading,
// writing and deletion) and gives its runtime descriptor in `fd`.
static bool CreateThroughKernel(const std::u16string& path, DWORD flags, int& fd,
                                std::string& error) {
  FileHandle handle(CreateFileW(Wide(path), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, flags, nullptr));
  if (!handle) {
    error = SystemText(GetLastError());
    return false;
  }
  fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_BINARY);
  if (fd < 0) {
    error = ErrorText(errno);
    return false;
  }
  // The descriptor owns the handle now: closing it closes the handle.
  handle.release();
  return true;
}

File::~File() { Close(); }

bool File::OpenRead(const std::u16string& path, std::string& error) {
  Close();
  const errno_t e = _wsopen_s(&fd_, Wide(path), _O_RDONLY | _O_BINARY, _SH_DENYNO, 0);
  if (e != 0) {
    fd_ = -1;
    error = ErrorText(e);
  }
  return fd_ >= 0;
}

bool File::CreateNew(const std::u16string& path, std::string& error) {
  Close();
  // Through the kernel, so that the file can be marked for deletion while
  // it is open (RemoveOnInterrupt).
  return CreateThroughKernel(path, FILE_ATTRIBUTE_NORMAL, fd_, error);
}

bool File::CreateTemporary(const std::u16string& path, std::string& error) {
  Close();
  // Deleted by the system when the last handle closes, also when the
  // process is ended from outside; "temporary" keeps it in the cache.
  return CreateThroughKernel(path, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, fd_,
                             error);
}

bool File::Create(const std::u16string& path, std::string& error) {
  Close();
  const errno_t e = _wsopen_s(&fd_, Wide(path), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY,
                              _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (e != 0) {
    fd_ = -1;
    error = ErrorText(e);
  }
  return fd_ >= 0;
}

namespace io {

// The runtime moves at most an int's worth at once.
long ReadSome(int fd, void* buffer, size_t count) {
  return _read(fd, buffer, static_cast<unsigned>(count < kMaxPiece ? count : kMaxPiece));
}

long WriteSome(int fd, const void* buffer, size_t count) {
  return _write(fd, buffer, static_cast<unsigned>(count < kMaxPiece ? count : kMaxPiece));
}

}  // namespace io

bool File::Seek(uint64_t offset, std::string& error) {
  if (_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) {
    error = ErrorText(errno);
    return false;
  }
  return true;
}

bool File::Close(std::string& error) {
  if (fd_ < 0) return true;
  const bool committed = _commit(fd_) == 0;
  const int commitError = errno;
  const bool closed = _close(fd_) == 0;
  const int closeError = errno;
  fd_ = -1;
  if (!committed)
    error = ErrorText(commitError);
  else if (!closed)
    error = ErrorText(closeError);
  return committed && closed;
}

void File::Close() {
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
}

bool Replace(const std::u16string& from, const std::u16string& to, std::string& error) {
  if (!MoveFileExW(Wide(from), Wide(to), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = SystemText(GetLastError());
    return false;
  }
  return true;
}

bool Remove(const std::u16string& path) { return _wunlink(Wide(path)) == 0 || errno == ENOENT; }

bool MakeDirectories(const std::u16string& path, std::string& error) {
  // Skip what cannot be created: a drive ("C:") or a share ("\\server\share").
  size_t start = 0;
  if (path.size() >= 2 && path[1] == u':') {
    start = 2;
  } else if (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
    int separators = 0;
    for (start = 2; start < path.size() && separators < 2; ++start) {
      if (IsPathSeparator(path[start])) ++separators;
    }
  }
  for (size_t at = start + 1; at <= path.size(); ++at) {
    if (at != path.size() && !IsPathSeparator(path[at])) continue;
    const std::u16string part = path.substr(0, at);
    if (_wmkdir(Wide(part)) != 0 && errno != EEXIST && errno != EACCES) {
      error = ErrorText(errno);
      return false;
    }
  }
  FileStat stat;
  if (!Stat(path, stat, error)) return false;
  if (!stat.directory) {
    error = ErrorText(ENOTDIR);
    return false;
  }
  return true;
}

bool ListFolder(const std::u16string& path, std::vector<std::u16string>& names,
                std::string& error) {
  std::u16string pattern = path;
  if (!pattern.empty() && !IsPathSeparator(pattern.back())) pattern += u'\\';
  pattern += u'*';
  WIN32_FIND_DATAW found;
  const FindHandle search(FindFirstFileW(Wide(pattern), &found));
  if (!search) {
    error = SystemText(GetLastError());
    return false;
  }
  names.clear();
  do {
    const std::u16string name(reinterpret_cast<const char16_t*>(found.cFileName));
    if (name != u"." && name != u"..") names.push_back(name);
  } while (FindNextFileW(search.get(), &found));
  const DWORD failure = GetLastError();
  if (failure != ERROR_NO_MORE_FILES) {
    error = SystemText(failure);
    return false;
  }
  return true;
}

bool SetFileTime(const std::u16string& path, int64_t time, std::string& error) {
  struct __utimbuf64 times = {};
  times.actime = time;
  times.modtime = time;
  if (_wutime64(Wide(path), &times) != 0) {
    error = ErrorText(errno);
    return false;
  }
  return true;
}

bool IsPathSeparator(char16_t c) { return c == u'\\' || c == u'/'; }
char16_t PathSeparator() { return u'\\'; }

bool GetEnvironment(const char* name, std::u16string& value) {
  const std::u16string wideName = FromUtf8(name);
  const DWORD size = GetEnvironmentVariableW(Wide(wideName), nullptr, 0);
  if (size == 0) return false;
  std::u16string text(size, u'\0');
  const DWORD length =
      GetEnvironmentVariableW(Wide(wideName), reinterpret_cast<wchar_t*>(&text[0]), size);
  if (length >= size) return false;
  text.resize(length);
  value = text;
  return true;
}

bool GetEnvironmentText(const std::string& name, std::string& value) {
  std::u16string wide;
  if (!GetEnvironment(name.c_str(), wide)) return false;
  value = ToUtf8(wide);
  SecureZeroMemory(&wide[0], wide.size() * sizeof(char16_t));
  return true;
}

bool StderrIsTerminal() {
  // _isatty also answers yes for NUL and other character devices; only a
  // console has a console mode.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool StdoutIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

size_t StderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

std::u16string TemporaryFolder() {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return u".";
  return std::u16string(reinterpret_cast<const char16_t*>(folder), length);
}

bool WriteStdout(const void* data, size_t count, std::string& error) {
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
  const auto* cursor = static_cast<const char*>(data);
  while (count != 0) {
    const unsigned chunk = count > (1u << 30) ? (1u << 30) : static_cast<unsigned>(count);
    const int n = _write(_fileno(stdout), cursor, chunk);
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

uint32_t ProcessId() { return GetCurrentProcessId(); }

bool RunShellCommand(const std::u16string& command,
                     const std::vector<EnvironmentVariable>& environment, int& exitCode,
                     std::string& error) {
  // The child inherits this process's environment; the variables stay set
  // here too, which nothing else in the tool reads.
  for (const EnvironmentVariable& variable : environment) {
    if (!SetEnvironmentVariableW(Wide(FromUtf8(variable.name)), Wide(variable.value))) {
      error = SystemText(GetLastError());
      return false;
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The command's output joins this process's messages: stdout may carry
  // a setup.
  const int savedStdout = _dup(1);
  if (savedStdout >= 0) _dup2(2, 1);
  errno = 0;
  const int status = _wsystem(Wide(command));
  const int runError = errno;
  if (savedStdout >= 0) {
    _dup2(savedStdout, 1);
    _close(savedStdout);
  }
  if (status == -1) {
    error = ErrorText(runError);
    return false;
  }
  exitCode = status;
  return true;
}

void PrepareConsole() { SetConsoleOutputCP(CP_UTF8); }

void RemoveOnInterrupt(const std::u16string& path) {
  if (path.empty() || path.size() >= sizeof g_interruptPaths[0] / sizeof g_interruptPaths[0][0])
    return;
  for (int slot = 0; slot < kInterruptSlots; ++slot) {
    if (g_interruptArmed[slot]) continue;
    std::memcpy(g_interruptPaths[slot], Wide(path), (path.size() + 1) * sizeof(wchar_t));
    InstallConsoleHandler();
    g_interruptArmed[slot] = 1;
    return;
  }
}

void KeepOnInterrupt(const std::u16string& path) {
  for (int slot = 0; slot < kInterruptSlots; ++slot) {
    if (g_interruptArmed[slot] && path.size() < kMostInterruptPath &&
        std::memcmp(g_interruptPaths[slot], Wide(path), (path.size() + 1) * sizeof(wchar_t)) == 0) {
      g_interruptArmed[slot] = 0;
      return;
    }
  }
}

TerminalAnswer AskTerminal(const std::string& prompt, std::string& secret, std::string& error) {
  secret.clear();
  // The console itself, whatever the standard handles are redirected to; a
  // process without a console (a service, a detached job) has none to open.
  const UniqueHandle<FileHandleTraits> input(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                                         FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                         nullptr, OPEN_EXISTING, 0, nullptr));
  DWORD mode = 0;
  if (!input || !GetConsoleMode(input.get(), &mode)) return TerminalAnswer::kNoTerminal;
  const UniqueHandle<FileHandleTraits> output(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                                          FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                          nullptr, OPEN_EXISTING, 0, nullptr));
  if (!output) return TerminalAnswer::kNoTerminal;
  g_consoleInput = input.get();
  g_consoleMode = mode;
  InstallConsoleHandler();
  g_consoleArmed = 1;
  if (!SetConsoleMode(input.get(),
                      (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT)) {
    error = SystemText(GetLastError());
    g_consoleArmed = 0;
    return TerminalAnswer::kFailed;
  }
  WriteConsoleText(output.get(), FromUtf8(prompt));
  // Room for the longest phrase, its CR LF and one more unit that tells a
  // longer line.
  wchar_t line[kMostSecretSize + 3];
  DWORD count = 0;
  const BOOL read = ReadConsoleW(input.get(), line, kMostSecretSize + 3, &count, nullptr);
  const DWORD readError = read ? 0 : GetLastError();
  SetConsoleMode(input.get(), mode);
  g_consoleArmed = 0;
  WriteConsoleText(output.get(), u"\r\n");

  bool ended = false;
  while (count != 0 && (line[count - 1] == L'\n' || line[count - 1] == L'\r')) {
    --count;
    ended = true;
  }
  TerminalAnswer answer = TerminalAnswer::kRead;
  if (!read) {
    error = SystemText(readError);
    answer = TerminalAnswer::kFailed;
  } else if (!ended && count > kMostSecretSize) {
    error = "the pass phrase is longer than " + std::to_string(kMostSecretSize) + " characters";
    answer = TerminalAnswer::kFailed;
  } else {
    char bytes[4 * kMostSecretSize];
    const int size = count == 0 ? 0
                                : WideCharToMultiByte(CP_UTF8, 0, line, static_cast<int>(count),
                                                      bytes, sizeof bytes, nullptr, nullptr);
    if (count != 0 && size <= 0) {
      error = SystemText(GetLastError());
      answer = TerminalAnswer::kFailed;
    } else {
      secret.assign(bytes, static_cast<size_t>(size));
    }
    SecureZeroMemory(bytes, sizeof bytes);
  }
  SecureZeroMemory(line, sizeof line);
  return answer;
}

}  // namespace sfx::pack::host
