// The working directory and the file utilities, on the real file system.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/u16.h"
#include "win32/win32.h"
#include "sfxstub/work_dir.h"
#include "support/test_support.h"
#include "support/win_process.h"

namespace sfx {
namespace {

using test::CaseDir;
using test::ScopedEnv;

// The expected name suffix: the current thread id modulo 100000 as five zero-padded digits. Id
// 1234567 gives "34567" and 42 gives "00042". It matches only because CreateWorkDir runs on this
// same thread. The buffer of 8 holds the five digits and the terminator.
std::u16string Digits() {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%05lu",
                static_cast<unsigned long>(GetCurrentThreadId() % 100000));
  return FromUtf8(buffer);
}

bool IsDirectory(const std::u16string& path) {
  // INVALID_FILE_ATTRIBUTES stands for a path that cannot be queried, so a missing path counts as
  // no directory.
  const DWORD a = GetFileAttributesW(W(path));
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Exists(const std::u16string& path) {
  return GetFileAttributesW(W(path)) != INVALID_FILE_ATTRIBUTES;
}

void Touch(const std::u16string& path) {
  // CREATE_ALWAYS creates the file or truncates an existing one. The ASSERT below ends only this
  // helper, not the calling test.
  const FileHandle h(CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(h) << ToUtf8(path);
  DWORD written = 0;
  WriteFile(h.get(), "x", 1, &written, nullptr);
}

TEST(CreateWorkDir, ChoosesTheTemporaryFolder) {
  const std::u16string a = test::U16(CaseDir("a"));
  const std::u16string b = test::U16(CaseDir("b"));
  const std::u16string missing = a + u"\\does-not-exist";
  // 300 characters, longer than the buffer CreateWorkDir reads TEMP into, as the last case's label
  // states.
  const std::u16string tooLong(300, u'x');
  struct Case {
    const char* what;
    std::u16string temp, tmp, expectedParent;
  };
  // The cases show the rules. TEMP is used when it names an existing folder, and its trailing
  // backslash is not doubled. TMP is read only when TEMP is empty. A TEMP that names no folder, or
  // is too long, falls straight to C:\TEMP without trying TMP.
  const Case cases[] = {
      {"TEMP set", a, b, a},
      {"TEMP with a trailing backslash", a + u"\\", b, a},
      {"TEMP missing, TMP set", u"", b, b},
      {"TEMP names no folder: C:\\TEMP, not TMP", missing, b, u"C:\\TEMP"},
      {"neither set", u"", u"", u"C:\\TEMP"},
      {"TEMP too long for the buffer: C:\\TEMP, TMP not read", tooLong, b, u"C:\\TEMP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env({{u"TEMP", c.temp}, {u"TMP", c.tmp}});
    const std::u16string dir = CreateWorkDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(IsDirectory(dir));
    // The first name tried is the parent, "\_nv_sfx.tm~", the letter 'a' and the five digits.
    EXPECT_EQ(ToUtf8(dir), ToUtf8(c.expectedParent + u"\\_nv_sfx.tm~a" + Digits()));
    // Removed so that the next case finds letter 'a' free again and C:\TEMP keeps nothing.
    RemoveDirectoryW(W(dir));
  }
}

// Creates nested folders below `base` until the path is `length` long.
std::u16string MakeDeepFolder(std::u16string path, size_t length) {
  // length must exceed path.size(), because the subtraction is unsigned. Components of 100
  // characters (a backslash and 99 'd') are added while more than 101 remain, then a last
  // component fills the rest. Example: a root of 60 with a length of 242 adds one component to
  // reach 160, then a backslash and 81 'e' to reach 242.
  while (length - path.size() > 101) {
    path += u"\\" + std::u16string(99, u'd');
    // Each level is created before the next, since CreateDirectoryW makes only one level. The
    // results are not checked here; callers test the final path.
    CreateDirectoryW(W(path), nullptr);
  }
  path += u"\\" + std::u16string(length - path.size() - 1, u'e');
  CreateDirectoryW(W(path), nullptr);
  return path;
}

TEST(CreateWorkDir, TempFolderTooLongForTheNameFallsBack) {
  const std::u16string root = test::U16(CaseDir());
  // 242 characters leave no room for "\_nv_sfx.tm~a12345" in 260.
  const std::u16string tooDeep = MakeDeepFolder(root, 242);
  // The name suffix is 18 characters: "\_nv_sfx.tm~" (12), a letter and five digits. So 242 + 18 =
  // 260, with no room left for the terminator.
  ASSERT_TRUE(IsDirectory(tooDeep));
  {
    ScopedEnv env({{u"TEMP", tooDeep}, {u"TMP", u""}});
    const std::u16string dir = CreateWorkDir();
    EXPECT_EQ(ToUtf8(dir), ToUtf8(u"C:\\TEMP\\_nv_sfx.tm~a" + Digits()));
    RemoveDirectoryW(W(dir));
  }
  // A separate branch, so that the second deep folder does not lie inside the first one.
  CreateDirectoryW(W(root + u"\\f"), nullptr);
  const std::u16string deepest = MakeDeepFolder(root + u"\\f", 241);
  ASSERT_TRUE(IsDirectory(deepest));
  ScopedEnv env({{u"TEMP", deepest}, {u"TMP", u""}});
  const std::u16string fits = CreateWorkDir();
  // 241 + 18 = 259, the longest name accepted, and the directory is made under TEMP itself.
  EXPECT_EQ(fits.size(), 259u);
  EXPECT_TRUE(IsDirectory(fits));
  RemoveDirectoryW(W(fits));
}

TEST(CreateWorkDir, TakenNamesMoveToTheNextLetter) {
  const std::u16string temp = test::U16(CaseDir());
  const std::u16string base = temp + u"\\_nv_sfx.tm~";
  // Both a folder and a plain file with the candidate name make CreateWorkDir move on to the next
  // letter.
  CreateDirectoryW(W(base + u"a" + Digits()), nullptr);  // a folder
  Touch(base + u"b" + Digits());                         // a file
  ScopedEnv env({{u"TEMP", temp}});
  const std::u16string dir = CreateWorkDir();
  EXPECT_EQ(ToUtf8(dir), ToUtf8(base + u"c" + Digits()));
  EXPECT_TRUE(IsDirectory(dir));
}

TEST(CreateWorkDir, AllLettersTakenCreatesNothing) {
  const std::u16string temp = test::U16(CaseDir());
  const std::u16string base = temp + u"\\_nv_sfx.tm~";
  // Every letter from 'a' to 'z' is taken for this thread's digits, so no candidate is left.
  for (char16_t l = u'a'; l <= u'z'; ++l) CreateDirectoryW(W(base + l + Digits()), nullptr);
  ScopedEnv env({{u"TEMP", temp}});
  EXPECT_EQ(CreateWorkDir(), u"");
  // Only the 26 folders made above remain, so the failed call created nothing.
  EXPECT_EQ(test::ListFolder(temp).size(), 26u);
}

bool IsElevated() {
  HANDLE raw = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw);
  const KernelHandle token(raw);
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  // Only a successful query that reports elevation counts; any failure reads as not elevated.
  return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

// Renders just the DACL as SDDL text, or "?" when the conversion fails. The returned string is
// freed with LocalFree after copying.
std::string DaclText(PSECURITY_DESCRIPTOR descriptor) {
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return "?";
  }
  const std::string result = ToUtf8(U(text));
  LocalFree(text);
  return result;
}

// The working directory of an elevated run (tests under Wine run elevated,
// as the stub does with its manifest) does not take the temporary folder's
// permissions: only Administrators, SYSTEM and, to read, the user.
TEST(CreateWorkDir, ElevatedRunGetsAProtectedDirectory) {
  WorkDirSecurity security;
  if (!IsElevated()) {
    // Without elevation no descriptor is built, and the attributes pointer is null.
    EXPECT_EQ(security.attributes(), nullptr);
    GTEST_SKIP() << "not elevated: the directory keeps the system's default security";
  }
  ASSERT_NE(security.attributes(), nullptr);
  PSECURITY_DESCRIPTOR descriptor = security.attributes()->lpSecurityDescriptor;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  // A protected DACL takes no entries inherited from the parent folder.
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  const std::string dacl = DaclText(descriptor);
  // Three entries: Administrators and SYSTEM in full, the user's SID to
  // read and execute.
  EXPECT_EQ(dacl.rfind("D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;GXGR;;;S-", 0), 0u) << dacl;
  // Each SDDL entry sits in its own parentheses, so counting '(' gives the number of entries.
  EXPECT_EQ(std::count(dacl.begin(), dacl.end(), '('), 3) << dacl;

  // The directory made with it grants nothing to everyone or to users at
  // large. (Wine keeps no descriptors on files and derives one from the
  // Unix permissions, which the descriptor set; Windows keeps it whole.)
  const std::u16string temp = test::U16(CaseDir());
  ScopedEnv env({{u"TEMP", temp}});
  const std::u16string dir = CreateWorkDir();
  ASSERT_TRUE(IsDirectory(dir));
  PSECURITY_DESCRIPTOR read = nullptr;
  PACL readDacl = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(W(dir), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &readDacl, nullptr, &read),
            static_cast<DWORD>(ERROR_SUCCESS));
  const std::string onDisk = DaclText(read);
  LocalFree(read);
  // SDDL abbreviations for Everyone (WD), built-in Users (BU) and Authenticated Users (AU). The
  // closing parenthesis anchors each one to the end of an entry's SID field.
  for (const char* everyone : {";;;WD)", ";;;BU)", ";;;AU)"}) {
    EXPECT_EQ(onDisk.find(everyone), std::string::npos) << onDisk;
  }
  RemoveDirectoryW(W(dir));
}

TEST(RemoveDirTree, RemovesWholeTreeWithRecursion) {
  const std::u16string root = test::U16(CaseDir()) + u"\\tree";
  CreateDirectoryW(W(root), nullptr);
  CreateDirectoryW(W(root + u"\\sub"), nullptr);
  CreateDirectoryW(W(root + u"\\sub\\deeper"), nullptr);
  Touch(root + u"\\f1");
  Touch(root + u"\\sub\\f2");
  Touch(root + u"\\sub\\deeper\\f3");
  // The third argument turns recursion on, and 0 means everything was removed.
  EXPECT_EQ(RemoveDirTree(root, u"*.*", true), 0u);
  EXPECT_FALSE(Exists(root));
}

TEST(RemoveDirTree, WithoutRecursionASubdirectoryStays) {
  const std::u16string root = test::U16(CaseDir()) + u"\\tree";
  CreateDirectoryW(W(root), nullptr);
  CreateDirectoryW(W(root + u"\\sub"), nullptr);
  Touch(root + u"\\f1");
  // The elapsed time shows that the call keeps retrying the subdirectory instead of failing at
  // once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RemoveDirTree(root, u"*.*", false), kErrorDirNotEmpty);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1800));  // ten failed deletes of the subdirectory
  // Files at the top level go even when the call fails on the subdirectory.
  EXPECT_FALSE(Exists(root + u"\\f1"));
  EXPECT_TRUE(IsDirectory(root + u"\\sub"));
  EXPECT_TRUE(IsDirectory(root));
}

TEST(RemoveDirTree, PathsThatAreNoDirectory) {
  const std::u16string dir = test::U16(CaseDir());
  // A missing path and a plain file both give 0, and the file is left in place.
  EXPECT_EQ(RemoveDirTree(dir + u"\\nothing-here", u"*.*", false), 0u);
  Touch(dir + u"\\a-file");
  EXPECT_EQ(RemoveDirTree(dir + u"\\a-file", u"*.*", false), 0u);
  EXPECT_TRUE(Exists(dir + u"\\a-file"));
}

TEST(RemoveDirTree, ReadOnlyFileKeepsItsDirectory) {
  const std::u16string root = test::U16(CaseDir()) + u"\\tree";
  CreateDirectoryW(W(root), nullptr);
  Touch(root + u"\\locked");
  SetFileAttributesW(W(root + u"\\locked"), FILE_ATTRIBUTE_READONLY);
  // A read-only file is not deleted, so its directory cannot be removed and the call reports
  // kErrorDirNotEmpty.
  EXPECT_EQ(RemoveDirTree(root, u"*.*", false), kErrorDirNotEmpty);
  EXPECT_TRUE(Exists(root + u"\\locked"));
  // Clears the attribute so the case folder can be cleaned up later.
  SetFileAttributesW(W(root + u"\\locked"), FILE_ATTRIBUTE_NORMAL);
}

TEST(RemoveDirTree, WildcardRemovesEveryMatchingDirectory) {
  const std::u16string dir = test::U16(CaseDir());
  for (const char16_t* name : {u"\\w1", u"\\w2", u"\\keep"}) {
    CreateDirectoryW(W(dir + name), nullptr);
    Touch(dir + name + u"\\f");
  }
  // A wildcard in the last component removes every directory it matches, here w1 and w2 but not
  // keep.
  EXPECT_EQ(RemoveDirTree(dir + u"\\w*", u"*.*", false), 0u);
  EXPECT_FALSE(Exists(dir + u"\\w1"));
  EXPECT_FALSE(Exists(dir + u"\\w2"));
  EXPECT_TRUE(Exists(dir + u"\\keep\\f"));
}

TEST(DeleteFileRetry, GivesUpOnAFileThatStaysLocked) {
  const std::u16string file = test::U16(CaseDir()) + u"\\held";
  Touch(file);
  // Only read sharing is granted, so each delete attempt fails while this handle is open.
  const FileHandle held(
      CreateFileW(W(file), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  DeleteFileRetry(file);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The bounds show a retry period of at least 1.8 s that ends before 6 s, after which the call
  // gives up.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1800));
  EXPECT_LT(elapsed, std::chrono::milliseconds(6000));
  EXPECT_TRUE(Exists(file));
}

TEST(DeleteFileRetry, SucceedsOnceTheFileIsReleased) {
  const std::u16string file = test::U16(CaseDir()) + u"\\held";
  Touch(file);
  FileHandle held(
      CreateFileW(W(file), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  // The handle is released after 500 ms, so a later attempt succeeds. held is captured by
  // reference and the thread is joined before the checks.
  std::thread release([&held] {
    Sleep(500);
    held.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  DeleteFileRetry(file);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_FALSE(Exists(file));
  EXPECT_GE(elapsed, std::chrono::milliseconds(500));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1800));  // before the attempts run out
}

TEST(CopyFileRetry, OverwritesTheTarget) {
  const auto dir = CaseDir();
  test::WriteFileText(dir / "from", "new bytes");
  test::WriteFileText(dir / "to", "old");
  // An existing target is replaced, not kept.
  CopyFileRetry(test::U16(dir / "from"), test::U16(dir / "to"));
  const auto bytes = test::ReadFileBytes(dir / "to");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new bytes");
}

TEST(WriteWholeFile, WritesExactlyTheBytesOrLeavesNothing) {
  const auto dir = CaseDir();
  test::WriteFileText(dir / "longer", "an older and much longer file");
  const std::string bytes = "new bytes";
  struct Row {
    const char* name;
    std::filesystem::path path;
    Result result;
  } const rows[] = {
      {"new file", dir / "fresh", kSuccess},
      {"replaces a longer file", dir / "longer", kSuccess},
      {"no folder", dir / "missing" / "file", ERROR_PATH_NOT_FOUND},
      {"a folder in the way", dir, ERROR_ACCESS_DENIED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WriteWholeFile(test::U16(row.path), bytes.data(), static_cast<uint32_t>(bytes.size())),
              row.result);
    if (row.result == kSuccess) {
      const auto written = test::ReadFileBytes(row.path);
      EXPECT_EQ(std::string(written.begin(), written.end()), bytes);
    }
  }
  // The path-not-found failure creates no missing parent folder.
  EXPECT_FALSE(Exists(test::U16(dir / "missing")));
  // The access-denied row leaves the folder in the way untouched.
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

}  // namespace
}  // namespace sfx
