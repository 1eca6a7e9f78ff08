// Extraction of the main program and the stored files into a folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#endif

#include "archive/sfx_archive.h"
#include "common/u16.h"
#include "archive/archive_fixture.h"

namespace sfx {
namespace {

using namespace test;

const std::vector<uint8_t> kMode = Chunk(kTagMode, "extract");

struct Times {
  int64_t access = 0;
  int64_t write = 0;
};

Times FileTimes(const std::filesystem::path& path) {
#ifdef _WIN32
  struct _stat64 st = {};
  _wstat64(path.wstring().c_str(), &st);
#else
  struct stat st = {};
  stat(path.c_str(), &st);
#endif
  return {static_cast<int64_t>(st.st_atime), static_cast<int64_t>(st.st_mtime)};
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, uint32_t offset, uint32_t length) {
  return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + length);
}

// A setup file with stored files in their landing forms and a main program.
struct StoredSet {
  std::filesystem::path path;
  std::vector<uint8_t> mainImage = TestBytes(70000, 7, true);
  std::vector<SfxFileEntry> expected;
};

StoredSet MakeSet(const std::filesystem::path& dir, PackMethod mainMethod,
                  const std::vector<std::string>& names = {"one.pkg", "two.bin", "three.ini"}) {
  StoredSet set;
  set.path = dir / "setup.exe";
  ArchiveFixture fixture;
  std::vector<uint8_t> list;
  uint32_t time = 1700000000;
  for (size_t i = 0; i < names.size(); ++i) {
    uint32_t offset = 0, length = 0;
    if (i % 3 == 0) {
      const auto [o, l] = fixture.AddPackage(TestBytes(5000 + i, static_cast<uint32_t>(i), true),
                                             PackMethod::kLzma);
      offset = o;
      length = l + 48;  // the package with its block
    } else if (i % 3 == 1) {
      const auto bytes = TestBytes(3000 + i, static_cast<uint32_t>(i), false);
      offset = fixture.Add(bytes);
      length = static_cast<uint32_t>(bytes.size());
    } else {
      const auto text = Bytes("[setup]\r\nname=demo\r\n\r\n");
      std::vector<uint8_t> block;
      EXPECT_TRUE(
          SignBuffer(SignatureKind::TextSignature, &DemoKey(), text.data(), text.size(), block)
              .ok());
      offset = fixture.Add(Cat({text, block}));
      length = static_cast<uint32_t>(text.size() + block.size());
    }
    time += 86400 + static_cast<uint32_t>(i);
    list = Cat({list, FileChunk(names[i], offset, length, time)});
    set.expected.push_back({FromUtf8(names[i]), offset, length, time});
  }
  const auto [mainOffset, mainLength] = fixture.AddPackage(set.mainImage, mainMethod);
  fixture.Write(set.path, Cat({kMode, Chunk(kTagSetupName, "Demo"),
                               Chunk(kTagMainProgram, Words({mainOffset, mainLength})),
                               Chunk(kTagList, list)}));
  return set;
}

TEST(Extract, StoredFilesKeepTheirBytesAndTimes) {
  const auto dir = CaseDir();
  const auto out = CaseDir("out");
  const StoredSet set = MakeSet(dir, PackMethod::kZlib);
  CSfxArchive archive;
  ASSERT_EQ(archive.Open(U16(set.path).c_str()), 0u);
  ASSERT_EQ(archive.ExtractFiles(U16(out).c_str()), 0u);
  const auto bytes = ReadFileBytes(set.path);
  for (const auto& entry : set.expected) {
    SCOPED_TRACE(ToUtf8(entry.name));
    const auto file = out / ToUtf8(entry.name);
    const Times times = FileTimes(file);  // before reading touches the access time
    EXPECT_EQ(times.write, entry.time);
    EXPECT_EQ(times.access, entry.time);
    EXPECT_EQ(ReadFileBytes(file), Slice(bytes, entry.offset, entry.length));
  }
}

#ifndef _WIN32
// The process's address space in use now (VmSize), in bytes.
rlim_t AddressSpaceInUse() {
  FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  unsigned long kib = 0;
  while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmSize: %lu kB", &kib) == 1) break;
  }
  if (status != nullptr) std::fclose(status);
  return static_cast<rlim_t>(kib) * 1024;
}
#endif

// A stored file far longer than the copy pieces extracts byte for byte with
// its times. Natively the address space is first capped to what is in use
// plus less than the file's length, so a copy that held the whole file at
// once could not even allocate it (it used to end with 8).
TEST(Extract, StoredFileLongerThanMemoryAtOnce) {
  constexpr uint32_t kLength = 48u * 1024 * 1024 + 12345;
  constexpr uint32_t kTime = 1234567890;
  const auto dir = CaseDir();
  const auto out = CaseDir("out");
  // Mostly zeros, with a mark in every 64 KiB, so a piece written twice or
  // in the wrong place shows.
  const auto content = [](uint32_t at) -> uint8_t {
    return at % 65536 == 7 ? static_cast<uint8_t>(at >> 16 | 1) : 0;
  };
  uint32_t offset = 0;
  {
    std::vector<uint8_t> big(kLength);
    for (uint32_t at = 0; at < kLength; ++at) big[at] = content(at);
    ArchiveFixture fixture;
    offset = fixture.Add(big);
    fixture.Write(dir / "setup.exe",
                  Cat({kMode, Chunk(kTagList, FileChunk("big.bin", offset, kLength, kTime))}));
  }
  CSfxArchive archive;
  ASSERT_EQ(archive.Open(U16(dir / "setup.exe").c_str()), 0u);
#ifndef _WIN32
  struct rlimit old = {};
  getrlimit(RLIMIT_AS, &old);
  struct rlimit capped = {AddressSpaceInUse() + kLength / 2, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
  const Result result = archive.ExtractFiles(U16(out).c_str());
  setrlimit(RLIMIT_AS, &old);
#else
  const Result result = archive.ExtractFiles(U16(out).c_str());
#endif
  ASSERT_EQ(result, 0u);
  const auto file = out / "big.bin";
  const Times times = FileTimes(file);
  EXPECT_EQ(times.write, kTime);
  EXPECT_EQ(times.access, kTime);
  const auto bytes = ReadFileBytes(file);
  ASSERT_EQ(bytes.size(), kLength);
  uint32_t wrong = 0;
  for (uint32_t at = 0; at < kLength; ++at) wrong += bytes[at] != content(at) ? 1 : 0;
  EXPECT_EQ(wrong, 0u);
}

// Puts `replacement` in place of `target` with one rename over it, the way
// a file in use is replaced.
bool RenameOver(const std::filesystem::path& replacement, const std::filesystem::path& target) {
#ifdef _WIN32
  return MoveFileExW(replacement.wstring().c_str(), target.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING) != 0;
#else
  return std::rename(replacement.c_str(), target.c_str()) == 0;
#endif
}

TEST(Extract, WhatWasCheckedIsWhatIsExtracted) {
  const auto dir = CaseDir();
  const auto out = CaseDir("out");
  const StoredSet set = MakeSet(dir, PackMethod::kZlib);
  const auto original = ReadFileBytes(set.path);
  // The same file with every stored byte changed: what a swap after the
  // check would make the extraction deliver.
  auto swapped = original;
  for (const auto& entry : set.expected) {
    for (uint32_t i = 0; i < entry.length; ++i) swapped[entry.offset + i] ^= 0xFF;
  }
  const auto replacement = dir / "replacement.exe";
  WriteFileBytes(replacement, swapped);

  CSfxArchive archive;
  ASSERT_EQ(archive.Open(U16(set.path).c_str()), kSuccess);
  const bool renamed = RenameOver(replacement, set.path);
#ifdef _WIN32
  // The stub holds its file with writers shut out: the system refuses the
  // swap and any writer.
  EXPECT_FALSE(renamed);
  CUFile writer;
  EXPECT_FALSE(writer.Create(U16(set.path).c_str()));
  EXPECT_EQ(writer.lastError, kErrorAccessDenied);
#else
  // No share modes here: the swap happens, but the open descriptor keeps
  // the file that was checked.
  ASSERT_TRUE(renamed);
  ASSERT_EQ(ReadFileBytes(set.path), swapped);
#endif

  ASSERT_EQ(archive.ExtractMainProgram(U16(out / "setup.ovr").c_str()), kSuccess);
  EXPECT_EQ(ReadFileBytes(out / "setup.ovr"), set.mainImage);
  ASSERT_EQ(archive.ExtractFiles(U16(out).c_str()), kSuccess);
  for (const auto& entry : set.expected) {
    SCOPED_TRACE(ToUtf8(entry.name));
    EXPECT_EQ(ReadFileBytes(out / ToUtf8(entry.name)), Slice(original, entry.offset, entry.length));
  }

  // Let go of, the file can be replaced.
  archive.CloseModuleFile();
#ifdef _WIN32
  EXPECT_TRUE(RenameOver(replacement, set.path));
#endif
}

TEST(Extract, MainProgramOfEitherMethod) {
  for (PackMethod method : {PackMethod::kZlib, PackMethod::kLzma}) {
    SCOPED_TRACE(static_cast<int>(method));
    const auto dir = CaseDir(std::to_string(static_cast<int>(method)));
    const StoredSet set = MakeSet(dir, method);
    CSfxArchive archive;
    ASSERT_EQ(archive.Open(U16(set.path).c_str()), 0u);
    const auto target = dir / "setup.ovr";
    ASSERT_EQ(archive.ExtractMainProgram(U16(target).c_str()), 0u);
    EXPECT_EQ(ReadFileBytes(target), set.mainImage);
    // The program handed out for a second copy is the one written.
    std::unique_ptr<uint8_t[]> image;
    uint32_t imageSize = 0;
    ASSERT_EQ(archive.ExtractMainProgram(U16(target).c_str(), image, imageSize), 0u);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(image.get(), image.get() + imageSize), set.mainImage);
    // No folder for the target: 82, nothing made.
    EXPECT_EQ(archive.ExtractMainProgram(U16(dir / "missing" / "setup.ovr").c_str()),
              kErrorCannotMake);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  }
}

TEST(Extract, MainProgramThatDoesNotUnpack) {
  const auto dir = CaseDir();
  ArchiveFixture fixture;
  const uint32_t junk = fixture.Add(Bytes("not a package at all, just bytes"));
  fixture.Write(dir / "setup.exe", Cat({kMode, Chunk(kTagMainProgram, Words({junk, 32}))}));
  CSfxArchive archive;
  ASSERT_EQ(archive.Open(U16(dir / "setup.exe").c_str()), 0u);
  EXPECT_EQ(archive.ExtractMainProgram(U16(dir / "setup.ovr").c_str()), kErrorFileInvalid);
  EXPECT_FALSE(std::filesystem::exists(dir / "setup.ovr"));
}

TEST(Extract, EmptyListWritesNothing) {
  const auto dir = CaseDir();
  const auto out = CaseDir("out");
  ArchiveFixture fixture;
  fixture.Write(dir / "setup.exe", kMode);
  CSfxArchive archive;
  ASSERT_EQ(archive.Open(U16(dir / "setup.exe").c_str()), 0u);
  EXPECT_EQ(archive.ExtractFiles(U16(out).c_str()), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(out));
}

TEST(Extract, StretchPastTheEndIsFilledWithZeros) {
  const auto dir = CaseDir();
  const auto out = CaseDir("out");
  // An entry whose stretch starts 4 bytes before the end of the file and
  // asks for 10: the file's size depends on the directory, so settle it.
  uint32_t size = 0;
  for (int i = 0; i < 8; ++i) {
    ArchiveFixture fixture;
    fixture.Write(dir / "setup.exe",
                  Cat({kMode, Chunk(kTagList, FileChunk("tail.bin", size - 4, 10, 5))}));
    const auto now = static_cast<uint32_t>(std::filesystem::file_size(dir / "setup.exe"));
    if (now == size) break;
    size = now;
  }
  ASSERT_EQ(std::filesystem::file_size(dir / "setup.exe"), size);
  CSfxArchive archive;
  ASSERT_EQ(archive.Open(U16(dir / "setup.exe").c_str()), 0u);
  ASSERT_EQ(archive.ExtractFiles(U16(out).c_str()), 0u);
  const auto bytes = ReadFileBytes(dir / "setup.exe");
  auto expected = Slice(bytes, size - 4, 4);
  expected.resize(10, 0);
  EXPECT_EQ(ReadFileBytes(out / "tail.bin"), expected);
}

TEST(Extract, FailureAtTheThirdOfFiveStopsThere) {
  const auto dir = CaseDir();
  const auto out = CaseDir("out");
  const StoredSet set = MakeSet(dir, PackMethod::kZlib, {"f1", "f2", "f3", "f4", "f5"});
  // The third name is taken by a folder: it cannot be created as a file.
  std::filesystem::create_directory(out / "f3");
  CSfxArchive archive;
  ASSERT_EQ(archive.Open(U16(set.path).c_str()), 0u);
  CUFile probe;
  ASSERT_FALSE(probe.Create(U16(out / "f3").c_str()));
  EXPECT_EQ(archive.ExtractFiles(U16(out).c_str()), probe.lastError);
  EXPECT_TRUE(std::filesystem::exists(out / "f1"));
  EXPECT_TRUE(std::filesystem::exists(out / "f2"));
  EXPECT_TRUE(std::filesystem::is_directory(out / "f3"));  // as it was
  EXPECT_FALSE(std::filesystem::exists(out / "f4"));
  EXPECT_FALSE(std::filesystem::exists(out / "f5"));
}

#ifndef _WIN32
TEST(Extract, FailedWriteDeletesTheFile) {
  const auto dir = CaseDir();
  const auto out = CaseDir("out");
  ArchiveFixture fixture;
  std::vector<uint8_t> list;
  const uint32_t sizes[] = {100, 100, 5000, 100, 100};
  for (int i = 0; i < 5; ++i) {
    const uint32_t offset = fixture.Add(TestBytes(sizes[i], static_cast<uint32_t>(i), false));
    list = Cat({list, FileChunk("f" + std::to_string(i + 1), offset, sizes[i], 1)});
  }
  fixture.Write(dir / "setup.exe", Cat({kMode, Chunk(kTagList, list)}));
  CSfxArchive archive;
  ASSERT_EQ(archive.Open(U16(dir / "setup.exe").c_str()), 0u);
  // Files may not grow past 1000 bytes: the third write fails half way.
  struct rlimit old = {};
  getrlimit(RLIMIT_FSIZE, &old);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit capped = {1000, old.rlim_max};
  setrlimit(RLIMIT_FSIZE, &capped);
  const Result result = archive.ExtractFiles(U16(out).c_str());
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(result, MapRuntimeError(EFBIG));
  EXPECT_TRUE(std::filesystem::exists(out / "f1"));
  EXPECT_TRUE(std::filesystem::exists(out / "f2"));
  EXPECT_FALSE(std::filesystem::exists(out / "f3"));  // deleted again
  EXPECT_FALSE(std::filesystem::exists(out / "f4"));
  EXPECT_FALSE(std::filesystem::exists(out / "f5"));
}
#endif

TEST(Extract, NamesThatCouldLeaveTheFolderAreRefused) {
  const char* const refused[] = {
      "",       ".",           "..",      "..\\up",      "../up", "sub\\f",   "sub/f",  "C:f",
      "\\abs",  "/abs",        "a:b",     "con",         "CON",   "Con.txt",  "nul",    "NUL .txt",
      "prn",    "aux.log",     "com1",    "COM9.x",      "lpt0",  "LPT5.dat", "trail.", "trail ",
      "conin$", "CONOUT$.txt", "COM\xB9", "lpt\xB3.log",  // Latin-1 superscript digits
  };
  const char* const accepted[] = {"con1", "lpt", "comX", "a..b", ".hidden", "prod-nis.rpk"};
  const auto dir = CaseDir();
  ArchiveFixture fixture;
  const uint32_t offset = fixture.Add(Bytes("payload"));
  std::vector<uint8_t> list;
  for (const char* name : refused) list = Cat({list, FileChunk(name, offset, 7, 1)});
  for (const char* name : accepted) list = Cat({list, FileChunk(name, offset, 7, 1)});
  fixture.Write(dir / "setup.exe", Cat({kMode, Chunk(kTagList, list)}));
  CSfxArchive archive;
  ASSERT_EQ(archive.Open(U16(dir / "setup.exe").c_str()), 0u);
  ASSERT_EQ(archive.directory.files.size(), std::size(refused) + std::size(accepted));
  const auto work = CaseDir("work") / "inner";
  std::filesystem::create_directories(work);
  for (size_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(refused[i]);
    EXPECT_EQ(archive.ExtractEntry(archive.directory.files[i], U16(work).c_str()),
              kErrorInvalidName);
  }
  EXPECT_TRUE(std::filesystem::is_empty(work));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
  for (size_t i = 0; i < std::size(accepted); ++i) {
    SCOPED_TRACE(accepted[i]);
    EXPECT_EQ(
        archive.ExtractEntry(archive.directory.files[std::size(refused) + i], U16(work).c_str()),
        0u);
  }
  // A refused name anywhere in the list stops ExtractFiles with 123.
  EXPECT_EQ(archive.ExtractFiles(U16(work).c_str()), kErrorInvalidName);
}

}  // namespace
}  // namespace sfx
