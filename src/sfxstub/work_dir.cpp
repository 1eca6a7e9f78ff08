#include "sfxstub/work_dir.h"

#include <sddl.h>

#include <cstdio>

#include <vector>

#include "common/join_path.h"
#include "win32/win32.h"

namespace sfx {
namespace {

constexpr char16_t kFallbackTemp[] = u"C:\\TEMP";
constexpr char16_t kWorkDirPrefix[] = u"_nv_sfx.tm~";
constexpr int kRetryAttempts = 10;
constexpr DWORD kRetryDelayMs = 200;
// The working directory's name adds "_nv_sfx.tm~" and six characters; with
// its terminator the path must fit into kMaxPath characters.
constexpr size_t kMaxTempFolder = kMaxPath - 1 - (sizeof(kWorkDirPrefix) / 2 - 1) - 6 - 1;

// Reads an environment variable into a kMaxPath buffer. Returns false when
// it is missing or empty; a value too long for the buffer counts as read
// but leaves `value` empty.
bool ReadEnvironment(const wchar_t* name, std::u16string& value) {
  wchar_t buffer[kMaxPath] = {};
  const DWORD n = GetEnvironmentVariableW(name, buffer, kMaxPath);
  if (n == 0) return false;
  value = n < kMaxPath ? std::u16string(U(buffer)) : std::u16string();
  return true;
}

bool IsTaken(const std::u16string& path) {
  if (GetFileAttributesW(W(path)) != INVALID_FILE_ATTRIBUTES) return true;
  return GetLastError() == ERROR_ACCESS_DENIED;
}

// Whether this process runs with an elevated token.
bool IsElevated() {
  HANDLE raw = nullptr;
  if (!advapi::OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  const KernelHandle token(raw);
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  return advapi::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation,
                                     &size) &&
         elevation.TokenIsElevated != 0;
}

// The SID of this process's user as text, or empty.
std::u16string UserSid() {
  HANDLE raw = nullptr;
  if (!advapi::OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const KernelHandle token(raw);
  DWORD size = 0;
  advapi::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !advapi::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return {};
  wchar_t* text = nullptr;
  if (!advapi::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid,
                                      &text))
    return {};
  const std::u16string sid = U(text);
  LocalFree(text);
  return sid;
}

}  // namespace

WorkDirSecurity::WorkDirSecurity() {
  if (!IsElevated()) return;
  const std::u16string sid = UserSid();
  if (sid.empty()) return;
  const std::u16string sddl = ProtectedWorkDirSddl(sid);
  PSECURITY_DESCRIPTOR made = nullptr;
  if (advapi::ConvertStringSecurityDescriptorToSecurityDescriptorW(W(sddl), SDDL_REVISION_1, &made,
                                                                   nullptr)) {
    descriptor_ = made;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
}

WorkDirSecurity::~WorkDirSecurity() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

std::u16string ProtectedWorkDirSddl(const std::u16string& userSid) {
  // Protected ("P"): nothing is inherited from the temporary folder. Full
  // control for Administrators and SYSTEM, read and execute for the user;
  // files made inside inherit the same.
  return u"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;GRGX;;;" + userSid + u")";
}

std::u16string ChooseTempFolder() {
  std::u16string folder;
  if (!ReadEnvironment(L"TEMP", folder) && !ReadEnvironment(L"TMP", folder)) {
    folder = kFallbackTemp;
  }
  if (GetFileAttributesW(W(folder)) == INVALID_FILE_ATTRIBUTES &&
      GetLastError() != ERROR_ACCESS_DENIED) {
    folder = kFallbackTemp;
  }
  size_t length = folder.size();
  if (length > 0 && folder.back() == u'\\') --length;
  if (length > kMaxTempFolder) folder = kFallbackTemp;
  CreateDirectoryW(W(folder), nullptr);
  return folder;
}

std::u16string CreateWorkDir() {
  std::u16string base = ChooseTempFolder();
  if (base.empty() || base.back() != u'\\') base += u'\\';
  base += kWorkDirPrefix;

  char digits[8];
  std::snprintf(digits, sizeof digits, "%05lu",
                static_cast<unsigned long>(GetCurrentThreadId() % 100000));
  std::u16string suffix;
  for (const char* p = digits; *p != 0; ++p) suffix += static_cast<char16_t>(*p);

  // An elevated run launches what it puts here with the same rights, and
  // the user's other, non-elevated programs can write in the temporary
  // folder: they must not be able to change the directory's contents.
  WorkDirSecurity security;
  for (char16_t letter = u'a'; letter <= u'z'; ++letter) {
    const std::u16string path = base + letter + suffix;
    if (IsTaken(path)) continue;
    if (CreateDirectoryW(W(path), security.attributes())) return path;
    // Someone else made it between the test and the creation: not ours.
    if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
    break;
  }
  return {};
}

void DeleteFileRetry(const std::u16string& path) {
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    if (DeleteFileW(W(path))) return;
    Sleep(kRetryDelayMs);
  }
}

Result CopyFileRetry(const std::u16string& from, const std::u16string& to) {
  DWORD error = 0;
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    if (CopyFileW(W(from), W(to), FALSE)) return kSuccess;
    error = GetLastError();
    Sleep(kRetryDelayMs);
  }
  return error != 0 ? error : kErrorWriteFault;
}

Result WriteWholeFile(const std::u16string& path, const void* data, uint32_t size) {
  FileHandle file(CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return GetLastError();
  Result result = kSuccess;
  DWORD written = 0;
  LARGE_INTEGER length = {};
  if (!WriteFile(file.get(), data, size, &written, nullptr)) {
    result = GetLastError();
  } else if (written != size) {
    result = kErrorDiskFull;  // a short write without an error: no room
  } else if (!SetEndOfFile(file.get())) {
    result = GetLastError();
  } else if (!GetFileSizeEx(file.get(), &length) || length.QuadPart != size) {
    result = kErrorWriteFault;
  }
  file.reset();
  // A file cut short is no file: it goes.
  if (result != kSuccess) DeleteFileW(W(path));
  return result;
}

Result WriteWholeFileRetry(const std::u16string& path, const void* data, uint32_t size) {
  Result result = kSuccess;
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    result = WriteWholeFile(path, data, size);
    if (result == kSuccess) return kSuccess;
    Sleep(kRetryDelayMs);
  }
  return result;
}

namespace {

// The text of `path` up to and including its last backslash.
std::u16string Folder(const std::u16string& path) {
  const size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

bool IsDots(const wchar_t* name) {
  return (name[0] == L'.' && name[1] == 0) || (name[0] == L'.' && name[1] == L'.' && name[2] == 0);
}

}  // namespace

Result RemoveDirTree(const std::u16string& path, const char16_t* mask, bool recurse) {
  Result result = 0;
  Result lastError = 0;
  WIN32_FIND_DATAW match;
  FindHandle matches(FindFirstFileW(W(path), &match));
  if (!matches) return 0;
  const std::u16string parent = Folder(path);
  do {
    if ((match.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
    const std::u16string dir = parent + U(match.cFileName);
    const std::u16string pattern = JoinPath(dir, mask);
    const std::u16string entryFolder = Folder(pattern);
    WIN32_FIND_DATAW entry;
    FindHandle entries(FindFirstFileW(W(pattern), &entry));
    if (entries) {
      do {
        if (!IsDots(entry.cFileName)) {
          const std::u16string entryPath = entryFolder + U(entry.cFileName);
          const DWORD attributes = entry.dwFileAttributes;
          if (recurse && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
              // A directory link: remove the link, never what it points to.
              lastError = RemoveDirectoryW(W(entryPath)) ? 0 : GetLastError();
            } else {
              lastError = RemoveDirTree(entryPath, mask, recurse);
            }
          } else {
            DeleteFileRetry(entryPath);
          }
        }
        if (lastError != 0) result = lastError;
      } while (FindNextFileW(entries.get(), &entry));
    }
    entries.reset();
    if (!RemoveDirectoryW(W(dir))) {
      lastError = GetLastError();
      if (lastError != 0) result = lastError;
    }
  } while (FindNextFileW(matches.get(), &match));
  return result;
}

}  // namespace sfx
