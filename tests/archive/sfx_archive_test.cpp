// The archive reader: trailer, directory parsing and its result codes, on
// files made here and signed with the demo key.
#include <gtest/gtest.h>

#include "archive/sfx_archive.h"
#include "common/u16.h"
#include "archive/archive_fixture.h"

namespace sfx {
namespace {

// This file also runs against the reader of a vendor build that refuses the
// text digest form (SFX_REQUIRE_SIGNATURE, see CMakeLists.txt here).
#ifndef SFX_REQUIRE_SIGNATURE
#define SFX_REQUIRE_SIGNATURE 0
#endif
constexpr bool kRequireSignature = SFX_REQUIRE_SIGNATURE != 0;
constexpr Result kDigestFormResult = kRequireSignature ? kErrorFileInvalid : kSuccess;

using namespace test;

const std::vector<uint8_t> kMode = Chunk(kTagMode, "extract");

struct OpenCase {
  const char* what;
  std::vector<uint8_t> directory;
  Result expected;
  size_t files;  // entries in the list after Open
};

TEST(CSfxArchiveOpen, DirectoryTable) {
  const auto file1 = FileChunk("one.pkg", 100, 10, 1000);
  const auto file2 = FileChunk("two.pkg", 200, 20, 2000);
  const auto badPtrl =
      Chunk(kTagFile, Cat({Chunk(kTagName, "bad"), Chunk(kTagPointer, Words({1, 2, 3, 4}))}));
  const auto list = Chunk(kTagList, Cat({file1, file2}));
  const OpenCase cases[] = {
      {"well formed",
       Cat({kMode, Chunk(kTagSetupName, "Demo"), Chunk(kTagCommandLine, "/x"),
            Chunk(kTagMainProgram, Words({5, 6})), list}),
       0, 2},
      {"MODE last", Cat({list, Chunk(kTagMainProgram, Words({5, 6})), kMode}), 0, 2},
      {"MODE with a terminator", Cat({Chunk(kTagMode, std::string("extract\0", 8)), list}),
       kErrorInvalidParameter, 2},
      {"MODE in another case", Cat({Chunk(kTagMode, "Extract"), list}), kErrorInvalidParameter, 2},
      {"no MODE", Cat({list}), kErrorInvalidParameter, 2},
      {"empty directory", {}, kErrorInvalidParameter, 0},
      {"no LIST", Cat({kMode}), 0, 0},
      {"CMDP of 12 bytes", Cat({kMode, Chunk(kTagMainProgram, Words({1, 2, 3})), list}),
       kDirectoryBadCmdp, 0},
      {"bad PTRL in a FILE that is not the last",
       Cat({kMode, Chunk(kTagList, Cat({badPtrl, file1}))}), 0, 1},
      {"bad PTRL in the last FILE", Cat({kMode, Chunk(kTagList, Cat({file1, badPtrl}))}),
       kErrorFileInvalid, 1},
      {"several LIST chunks",
       Cat({kMode, Chunk(kTagList, file1), Chunk(kTagList, Cat({file2, file1}))}), 0, 3},
      {"unknown tags everywhere",
       Cat({Chunk("ZZZZ", "x"), kMode,
            Chunk(kTagList, Cat({Chunk("QQQQ", "y"),
                                 Chunk(kTagFile, Cat({Chunk("WWWW", "z"), Chunk(kTagName, "n"),
                                                      Chunk(kTagPointer, Words({1, 2, 3}))})),
                                 Chunk("RRRR", "")})),
            Chunk("XXXX", Words({0xFFFFFFFF}))}),
       0, 1},
      {"FILE without PTRL", Cat({kMode, Chunk(kTagList, Chunk(kTagFile, Chunk(kTagName, "n")))}), 0,
       1},
      {"length wrapping past 2^32 ends the walk",
       Cat({kMode, Words({0x4B4E554A /* "JUNK" */, 0xFFFFFFF8}), list}), 0, 0},
      {"payload longer than what is left is skipped",
       Cat({kMode, Words({0x4E584653, 1000}), Bytes("Demo")}), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveFixture fixture;
    const auto path = CaseDir() / "setup.exe";
    fixture.Write(path, c.directory);
    CSfxArchive archive;
    EXPECT_EQ(archive.Open(U16(path).c_str()), c.expected);
    EXPECT_EQ(archive.directory.files.size(), c.files);
  }
}

TEST(CSfxArchiveOpen, FieldsAndTexts) {
  ArchiveFixture fixture;
  const auto path = CaseDir() / "setup.exe";
  fixture.Write(
      path,
      Cat({Chunk(kTagSetupName, "first"), kMode, Chunk(kTagSetupName, std::string("Se\0cret", 7)),
           Chunk(kTagCommandLine, "/sfx \"%TMPPATH%\" \xE9"), Chunk(kTagMainProgram, Words({7, 9})),
           Chunk(kTagMainProgram, Words({70, 90})),
           Chunk(kTagList, Cat({FileChunk(std::string("ab\0cd", 5), 1, 2, 0xFFFFFFFF),
                                FileChunk("x.pkg", 3, 4, 5)}))}));
  CSfxArchive archive;
  ASSERT_EQ(archive.Open(U16(path).c_str()), 0u);
  EXPECT_EQ(archive.directory.sfxName, u"Se");  // later replaces, zero ends
  EXPECT_EQ(archive.directory.commandLineTemplate, u"/sfx \"%TMPPATH%\" \u00e9");  // bytes widen
  EXPECT_EQ(archive.directory.mainProgramOffset, 70u);
  EXPECT_EQ(archive.directory.mainProgramLength, 90u);
  ASSERT_EQ(archive.directory.files.size(), 2u);
  EXPECT_EQ(archive.directory.files[0].name, u"ab");
  EXPECT_EQ(archive.directory.files[0].offset, 1u);
  EXPECT_EQ(archive.directory.files[0].length, 2u);
  EXPECT_EQ(archive.directory.files[0].time, int64_t{0xFFFFFFFF});  // widened without sign
  EXPECT_EQ(archive.directory.files[1].name, u"x.pkg");
}

TEST(CSfxArchiveOpen, FileLevelFailures) {
  const auto directory = Cat({kMode, Chunk(kTagList, FileChunk("a", 1, 1, 1))});
  {
    SCOPED_TRACE("trailer magic differs in its last character");
    ArchiveFixture fixture;
    fixture.trailerMagic.back() = '3';
    const auto path = CaseDir("magic") / "setup.exe";
    fixture.Write(path, directory);
    CSfxArchive archive;
    EXPECT_EQ(archive.Open(U16(path).c_str()), kErrorFileInvalid);
  }
  {
    SCOPED_TRACE("text digest block: the trailer two bytes further from the block");
    ArchiveFixture fixture;
    fixture.outerBlock = SignatureKind::TextDigest;
    const auto path = CaseDir("digest") / "setup.exe";
    fixture.Write(path, directory);
    CSfxArchive archive;
    EXPECT_EQ(archive.Open(U16(path).c_str()), kDigestFormResult);
    EXPECT_EQ(archive.directory.files.size(), kRequireSignature ? 0u : 1u);
  }
  {
    SCOPED_TRACE("text signature block: checks out, but is no archive");
    ArchiveFixture fixture;
    fixture.outerBlock = SignatureKind::TextSignature;
    const auto path = CaseDir("textsig") / "setup.exe";
    fixture.Write(path, directory);
    CSfxArchive archive;
    EXPECT_EQ(archive.Open(U16(path).c_str()), kErrorFileInvalid);
  }
  {
    SCOPED_TRACE("a flipped byte anywhere in front of the block");
    ArchiveFixture fixture;
    const auto path = CaseDir("flip") / "setup.exe";
    fixture.Write(path, directory);
    auto bytes = ReadFileBytes(path);
    for (size_t at : {size_t{0}, bytes.size() / 2, bytes.size() - 49}) {
      auto flipped = bytes;
      flipped[at] ^= 0x01;
      WriteFileBytes(path, flipped);
      CSfxArchive archive;
      EXPECT_EQ(archive.Open(U16(path).c_str()), kErrorFileInvalid) << at;
    }
  }
  {
    SCOPED_TRACE("no file");
    CSfxArchive archive;
    EXPECT_EQ(archive.Open(U16(CaseDir("none") / "missing.exe").c_str()), kErrorFileInvalid);
  }
}

// A file in memory that counts the bytes read out of it, by Read or as
// blocks.
class CountingFile : public CMFile {
 public:
  explicit CountingFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    Attach(bytes_.data(), static_cast<uint32_t>(bytes_.size()));
  }
  bool Read(void* buffer, uint32_t count, uint32_t* bytesRead) override {
    uint32_t n = 0;
    const bool ok = CMFile::Read(buffer, count, &n);
    if (ok) bytesDelivered += n;
    if (bytesRead != nullptr) *bytesRead = n;
    return ok;
  }
  uint8_t* GetBlock(uint32_t count) override {
    uint8_t* block = CMFile::GetBlock(count);
    if (block != nullptr) bytesDelivered += count;
    return block;
  }
  uint64_t bytesDelivered = 0;

 private:
  std::vector<uint8_t> bytes_;
};

// The kind of block decides before any digest: a text signature block,
// which the stub never runs, costs only the block search (so does a text
// digest block in a build that requires a signature), while an archive
// block has its whole signed range read. Open on a path gives the same
// code as Open on the open file.
TEST(CSfxArchiveOpen, TextSignatureIsRefusedWithoutDigest) {
  struct Row {
    const char* what;
    SignatureKind block;
    Result expected;
    bool digested;
  };
  const Row rows[] = {
      {"raw signature", SignatureKind::RawSignature, kSuccess, true},
      {"text digest", SignatureKind::TextDigest, kDigestFormResult, !kRequireSignature},
      {"text signature", SignatureKind::TextSignature, kErrorFileInvalid, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ArchiveFixture fixture;
    fixture.outerBlock = row.block;
    fixture.Add(TestBytes(200000, 11, false));  // a signed range far beyond the search's reach
    const auto path = CaseDir() / "setup.exe";
    fixture.Write(path, Cat({kMode, Chunk(kTagList, FileChunk("a", 1, 1, 1))}));
    CountingFile file(ReadFileBytes(path));
    uint8_t value[kSignatureValueSize] = {};
    SignatureKind kind = SignatureKind::RawSignature;
    uint32_t signedLength = 0;
    ASSERT_EQ(FindSignatureBlock(U16(path).c_str(), value, kind, signedLength), kSuccess);
    ASSERT_EQ(kind, row.block);

    CSfxArchive archive;
    EXPECT_EQ(archive.Open(file), row.expected);
    if (row.digested) {
      EXPECT_GE(file.bytesDelivered, signedLength);
    } else {
      EXPECT_LT(file.bytesDelivered, 1024u);
    }
    CSfxArchive byPath;
    EXPECT_EQ(byPath.Open(U16(path).c_str()), row.expected);
  }
}

// Writes a signed file whose trailer is made by hand.
void WriteWithTrailer(const std::filesystem::path& path, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> block;
  ASSERT_TRUE(
      SignBuffer(SignatureKind::RawSignature, &DemoKey(), body.data(), body.size(), block).ok());
  WriteFileBytes(path, Cat({body, block}));
}

TEST(CSfxArchiveOpen, BadTrailers) {
  const std::vector<uint8_t> magic = Bytes(kArchiveMagic);
  const auto dir = CaseDir();
  {
    SCOPED_TRACE("directory offset behind the trailer");
    const auto path = dir / "behind.exe";
    WriteWithTrailer(path, Cat({Bytes("image"), Words({6}), magic}));
    CSfxArchive archive;
    EXPECT_EQ(archive.Open(U16(path).c_str()), kErrorFileInvalid);
  }
  {
    SCOPED_TRACE("signed range shorter than a trailer");
    const auto path = dir / "short.exe";
    WriteWithTrailer(path, Bytes("0123456789"));
    CSfxArchive archive;
    EXPECT_EQ(archive.Open(U16(path).c_str()), kErrorFileInvalid);
  }
  {
    SCOPED_TRACE("directory stretch that is no package");
    const auto path = dir / "nopackage.exe";
    WriteWithTrailer(path,
                     Cat({Bytes("image"), Bytes("KVXsetupFPkgFilX and more"), Words({5}), magic}));
    CSfxArchive archive;
    EXPECT_EQ(archive.Open(U16(path).c_str()), kErrorFileInvalid);
  }
}

}  // namespace
}  // namespace sfx
