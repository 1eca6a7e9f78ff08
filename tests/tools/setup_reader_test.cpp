// The reading side of the packaging tool: the check of a setup (against the
// stub's reader on the same files), extraction, signing single files and
// public key tables.
#include <gtest/gtest.h>

#include <cstring>

#include "archive/sfx_archive.h"
#include "archive/sfx_format.h"
#include "common/u16.h"
#include "pack_test_util.h"
#include "sfxpack/file_signing.h"
#include "sfxpack/keys.h"
#include "sfxpack/setup_builder.h"
#include "sfxpack/setup_reader.h"
#include "sfxpack/texts.h"
#include "signature/key_table.h"
#include "signature/verify.h"
#include "support/test_support.h"

namespace sfx::test {
namespace {

using pack::PackError;
using pack::PackResult;
namespace fs = std::filesystem;

// Fixed seed for TestBytes and StubImage, so every run builds the same inputs; kSeedNote goes into
// SCOPED_TRACE so that a failure shows which seed made the data.
constexpr uint32_t kSeed = 815;
const std::string kSeedNote = "pseudo-random inputs from seed " + std::to_string(kSeed);

// Returns a fresh buffer holding just one chunk, built by AppendChunk from the tag and payload, so
// calls can be nested and joined.
std::vector<uint8_t> Chunk(const char* tag, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  AppendChunk(out, tag, payload);
  return out;
}

// Each word goes through AppendUInt32, so three words give the 12-byte main program chunk that one
// row expects to be refused.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t word : words) AppendUInt32(out, word);
  return out;
}

// Concatenates the parts in the order given, with nothing between them.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Appends a raw signature block made with slot 1's demo key over all of the bytes. EXPECT rather
// than ASSERT is used because gtest's ASSERT macros only work in functions returning void.
std::vector<uint8_t> Signed(std::vector<uint8_t> bytes) {
  std::vector<uint8_t> block;
  EXPECT_TRUE(
      SignBuffer(SignatureKind::RawSignature, &DemoKey(1), bytes.data(), bytes.size(), block).ok());
  bytes.insert(bytes.end(), block.begin(), block.end());
  return bytes;
}

// Packs with zlib (MakePackage returns 0 on success), then signs the package, so every package in
// a crafted setup carries its own raw block.
std::vector<uint8_t> PackageOf(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> package;
  EXPECT_EQ(
      MakePackage(PackMethod::kZlib, bytes.data(), static_cast<uint32_t>(bytes.size()), package),
      0u);
  return Signed(package);
}

// A setup put together by hand around `directory`, signed with slot 1's
// key: the stub's image, a main program package at kMainOffset, a stored
// file, the directory package, the trailer and the raw block.
constexpr uint32_t kImageSize = 300 + kRawSignatureBlockSize;
// The offsets below hold only while StubImage(300, kSeed, true) yields exactly kImageSize bytes,
// because Setup lays the main stretch and the stored file right behind that image.
struct Crafted {
  std::vector<uint8_t> main = TestBytes(2000, kSeed, true);
  // The main program as the directory's main program chunk points at it: a signed zlib package of
  // the 2000 seeded bytes.
  std::vector<uint8_t> mainStretch = PackageOf(main);
  // Kept unpacked, so a pointer to it covers exactly its 11 bytes.
  std::vector<uint8_t> stored = Bytes("stored file");
  uint32_t mainOffset = kImageSize;
  // The stored file follows the main stretch with no gap.
  uint32_t storedOffset = kImageSize + static_cast<uint32_t>(mainStretch.size());

  // Main program chunk of two words, offset then length, which points at mainStretch.
  std::vector<uint8_t> Cmdp() const {
    return Chunk(kTagMainProgram, Words({mainOffset, static_cast<uint32_t>(mainStretch.size())}));
  }
  // File chunk nesting a name chunk and a pointer chunk. The pointer holds offset, length and a
  // third word. A ptrlLength of 12 keeps exactly these; 16 pads it with four zero bytes through
  // resize, which the table treats as a bad pointer.
  std::vector<uint8_t> File(const std::string& name, uint32_t ptrlLength = 12) const {
    std::vector<uint8_t> ptrl =
        Words({storedOffset, static_cast<uint32_t>(stored.size()), 1234567890});
    ptrl.resize(ptrlLength);
    return Chunk(kTagFile, Join({Chunk(kTagName, Bytes(name)), Chunk(kTagPointer, ptrl)}));
  }

  // Builds the stub image, main stretch, stored file and directory package, then a 4-byte
  // directory offset and exactly 16 bytes of magic, and signs the whole file. A magic string
  // shorter than 16 characters would be read past its end.
  std::vector<uint8_t> Setup(const std::vector<uint8_t>& directory,
                             const char* magic = "KVXsetupSelfExt2",
                             int64_t directoryOffset = -1) const {
    std::vector<uint8_t> file = StubImage(300, kSeed, true);
    file.insert(file.end(), mainStretch.begin(), mainStretch.end());
    file.insert(file.end(), stored.begin(), stored.end());
    // A negative directoryOffset means the real start of the directory package, which is the
    // file's current size. Any other value is written as given, as in the row pointing past the
    // trailer.
    const auto offset = static_cast<uint32_t>(directoryOffset >= 0 ? directoryOffset : file.size());
    const std::vector<uint8_t> package = PackageOf(directory);
    file.insert(file.end(), package.begin(), package.end());
    AppendUInt32(file, offset);
    file.insert(file.end(), magic, magic + 16);
    return Signed(file);
  }
};

// ---- The check, side by side with the stub's reader ----------------------------

TEST(VerifySetup, AgreesWithTheStubsReaderOnCraftedDirectories) {
  SCOPED_TRACE(kSeedNote);
  const Crafted c;
  const auto mode = Chunk(kTagMode, Bytes("extract"));
  // Wraps the given file chunks into one list chunk.
  const auto list = [&](std::initializer_list<std::vector<uint8_t>> files) {
    return Chunk(kTagList, Join(files));
  };
  // Rows where open is 0 but verify is not show checks that VerifySetup makes beyond the stub's
  // reader, such as a main program that is no package or a stored name carrying a path.
  struct Row {
    const char* name;
    std::vector<uint8_t> setup;
    Result open;    // CSfxArchive::Open
    Result verify;  // VerifySetup's code, 0 for accepted
    size_t files;   // entries when opened
  };
  // In the table, a 16-byte pointer is fatal only in the last file entry; followed by a good
  // entry, the setup opens with one file.
  const std::vector<Row> rows = {
      {"well formed", c.Setup(Join({mode, c.Cmdp(), list({c.File("a.txt")})})), 0, 0, 1},
      {"mode last, unknown tags",
       c.Setup(Join({Chunk("XTRA", Bytes("?")), c.Cmdp(), list({c.File("a.txt")}), mode})), 0, 0,
       1},
      {"no mode", c.Setup(Join({c.Cmdp(), list({c.File("a.txt")})})), kErrorInvalidParameter,
       kErrorInvalidParameter, 1},
      {"mode with a zero",
       c.Setup(Join({Chunk(kTagMode, Bytes(std::string("extract\0", 8))), c.Cmdp()})),
       kErrorInvalidParameter, kErrorInvalidParameter, 0},
      {"cmdp of 12 bytes",
       c.Setup(
           Join({mode, Chunk(kTagMainProgram, Words({kImageSize, 10, 0})), list({c.File("a")})})),
       kDirectoryBadCmdp, kDirectoryBadCmdp, 0},
      {"last ptrl of 16 bytes",
       c.Setup(Join({mode, c.Cmdp(), list({c.File("a.txt"), c.File("b.txt", 16)})})),
       kErrorFileInvalid, kErrorFileInvalid, 1},
      {"bad ptrl, then a good one",
       c.Setup(Join({mode, c.Cmdp(), list({c.File("a.txt", 16), c.File("b.txt")})})), 0, 0, 1},
      {"wrong trailer magic", c.Setup(Join({mode, c.Cmdp()}), "KVXsetupSelfExt3"),
       kErrorFileInvalid, kErrorFileInvalid, 0},
      {"directory behind the trailer",
       c.Setup(Join({mode, c.Cmdp()}), "KVXsetupSelfExt2", 0x7FFFFFFF), kErrorFileInvalid,
       kErrorFileInvalid, 0},
      {"main program no package",
       c.Setup(Join({mode, Chunk(kTagMainProgram, Words({c.storedOffset, 11}))})), 0,
       kErrorFileInvalid, 0},
      {"stored name with a path", c.Setup(Join({mode, c.Cmdp(), list({c.File("..\\evil.txt")})})),
       0, kErrorInvalidName, 1},
  };
  const fs::path dir = CaseDir();
  // Every row overwrites the same setup.exe, so each check sees only that row's bytes.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir / "setup.exe";
    WriteFileBytes(path, row.setup);
    CSfxArchive archive;
    const Result opened = archive.Open(U16(path).c_str());
    EXPECT_EQ(opened, row.open);
    // The entry count is only meaningful when the stub's reader accepted the file.
    if (opened == 0) {
      EXPECT_EQ(archive.directory.files.size(), row.files);
    }

    pack::VerifyReport report;
    const PackResult verified = pack::VerifySetup(U16(path), nullptr, report);
    if (row.verify == 0) {
      EXPECT_TRUE(verified.ok()) << verified.message;
      EXPECT_EQ(report.info.files.size(), row.files);
    } else {
      // Each refusal is kRefused with the row's code, and its message must begin with the quoted
      // path followed by "is refused: ".
      EXPECT_EQ(verified.error, PackError::kRefused) << verified.message;
      EXPECT_EQ(verified.code, row.verify) << verified.message;
      EXPECT_EQ(verified.message.find("'" + path.u8string() + "' is refused: "), 0u)
          << verified.message;
    }
    // Listing reads the same directory without judging the signature.
    pack::SetupInfo info;
    // ReadSetup must report the stub reader's code, 0 where Open accepts, even in rows VerifySetup
    // refuses; the stricter checks belong to verification alone.
    const PackResult read = pack::ReadSetup(U16(path), info);
    EXPECT_EQ(read.code, row.open == 0 ? 0u : row.open) << read.message;
  }
}

// A real setup built by BuildSetup with slot 0's key, then one bit flipped in each region in turn;
// every flip must be refused by VerifySetup and CSfxArchive::Open with the same code.
TEST(VerifySetup, RefusesAnyFlippedByteOfARawSignedSetup) {
  SCOPED_TRACE(kSeedNote);
  const fs::path dir = CaseDir();
  WriteFileBytes(dir / "stub.bin", StubImage(2000, kSeed, false));
  WriteFileBytes(dir / "main.exe", TestBytes(8000, kSeed + 1, true));
  WriteFileBytes(dir / "data.bin", TestBytes(4000, kSeed + 2, false));
  WriteFileBytes(dir / "conf.ini", Bytes("a=1\r\nb=2\r\n"));
  pack::BuildInputs buildInputs;
  buildInputs.stubPath = U16(dir / "stub.bin");
  buildInputs.mainProgramPath = U16(dir / "main.exe");
  buildInputs.key = &DemoKey(0);
  // One file stored as an LZMA package and one as zlib text, so the rows below hit both stored
  // forms.
  buildInputs.files = {
      {U16(dir / "data.bin"), u"", pack::StoredFile::Form::kPackage, PackMethod::kLzma},
      {U16(dir / "conf.ini"), u"", pack::StoredFile::Form::kText, PackMethod::kZlib}};
  const fs::path good = dir / "good.exe";
  ASSERT_TRUE(pack::BuildSetup(buildInputs, U16(good)).ok());
  const std::vector<uint8_t> setup = ReadFileBytes(good);
  pack::VerifyReport report;
  // The slot named by the report must be the one whose key signed the build.
  ASSERT_TRUE(pack::VerifySetup(U16(good), nullptr, report).ok());
  EXPECT_EQ(report.keySlot, 0);
  const pack::SetupInfo& info = report.info;

  struct Row {
    const char* name;
    size_t at;
  };
  // Each position lies inside the region it names, taken from the report of the good file. The
  // positions at signedLength and beyond fall into the outer signature block, which starts where
  // the signed range ends.
  const std::vector<Row> rows = {
      {"stub image", 0},
      {"stored package", info.files.at(0).offset + info.files.at(0).length / 2},
      {"stored text", info.files.at(1).offset + 2},
      {"main program", info.mainProgramOffset + info.mainProgramLength / 2},
      {"directory", info.directoryOffset + 30},
      {"trailer magic", info.trailerOffset + 10},
      {"outer r", info.signedLength},
      {"outer s", info.signedLength + 39},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bad = setup;
    // Flips the lowest bit, the smallest change a check has to catch.
    bad[row.at] ^= 0x01;
    const fs::path path = dir / "bad.exe";
    WriteFileBytes(path, bad);
    const PackResult verified = pack::VerifySetup(U16(path), nullptr, report);
    EXPECT_EQ(verified.error, PackError::kRefused) << verified.message;
    EXPECT_EQ(verified.code, kErrorFileInvalid);
    CSfxArchive archive;
    EXPECT_EQ(archive.Open(U16(path).c_str()), kErrorFileInvalid);
  }
}

TEST(VerifySetup, NamesWhatIsWrongWithFilesThatAreNoSetup) {
  // Four ways a file can fail to be a setup; each must name its reason in the message, and a
  // missing file is a read failure rather than a refusal.
  const fs::path dir = CaseDir();
  WriteFileBytes(dir / "plain.bin", TestBytes(500, kSeed, false));
  WriteFileBytes(dir / "signed.bin", Signed(TestBytes(500, kSeed, false)));
  std::vector<uint8_t> text = Bytes("just text\r\n");
  std::vector<uint8_t> block;
  // A text signature block over a file that is no setup, which must be refused as a text block.
  ASSERT_TRUE(
      SignBuffer(SignatureKind::TextSignature, &DemoKey(1), text.data(), text.size(), block).ok());
  text.insert(text.end(), block.begin(), block.end());
  WriteFileBytes(dir / "text.ini", text);
  struct Row {
    const char* file;
    PackError error;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"plain.bin", PackError::kRefused, "no signature or digest block"},
      {"signed.bin", PackError::kRefused, "no archive trailer"},
      {"text.ini", PackError::kRefused, "text signature block"},
      {"missing.exe", PackError::kReadFailed, "No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    pack::VerifyReport report;
    const PackResult verified = pack::VerifySetup(U16(dir / row.file), nullptr, report);
    EXPECT_EQ(verified.error, row.error) << verified.message;
    EXPECT_NE(verified.message.find(row.message), std::string::npos) << verified.message;
  }
}

// ---- Extraction ----------------------------------------------------------------

TEST(ExtractSetup, WritesNothingForASetupTheStubRefuses) {
  // Each refusal must happen before anything is written: the output folder may not even be
  // created.
  const Crafted c;
  const auto mode = Chunk(kTagMode, Bytes("extract"));
  const fs::path dir = CaseDir();
  struct Row {
    const char* name;
    std::vector<uint8_t> setup;
    const char* message;
  };
  std::vector<uint8_t> flipped = c.Setup(Join({mode, c.Cmdp()}));
  // Byte 10 lies inside the stub image, so the signature no longer matches any key in the table.
  flipped[10] ^= 0x20;
  const std::vector<Row> rows = {
      {"bad name", c.Setup(Join({mode, c.Cmdp(), Chunk(kTagList, c.File("a/../../b"))})),
       "is not a plain file name"},
      {"flipped byte", flipped, "accepted by none of the keys"},
      {"no mode", c.Setup(Join({c.Cmdp()})), "\"MODE\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFileBytes(dir / "setup.exe", row.setup);
    const fs::path out = dir / "out";
    const PackResult extracted = pack::ExtractSetup(U16(dir / "setup.exe"), U16(out));
    EXPECT_EQ(extracted.error, PackError::kRefused) << extracted.message;
    EXPECT_NE(extracted.message.find(row.message), std::string::npos) << extracted.message;
    EXPECT_FALSE(fs::exists(out));
  }
}

// ---- Progress --------------------------------------------------------------------

// The reports of one operation, and what every operation's must satisfy:
// the same total throughout, bytes that never go back and end at it, and
// the last report naming nothing. Returns the names in the order they
// came, each run of one name once.
struct Reports {
  // Each report as received, with its item cleared, so only the numbers are kept here.
  std::vector<pack::Progress> all;
  std::vector<std::u16string> items;

  pack::ProgressFn Callback() {
    return [this](const pack::Progress& p) {
      all.push_back(p);
      all.back().item = {};
      // Consecutive reports for the same item collapse into one entry: items A, A, B, A give A, B,
      // A. Reports with no item add nothing.
      if (!p.item.empty() && (items.empty() || items.back() != p.item)) items.emplace_back(p.item);
    };
  }
  // ASSERT_FALSE stops Check on an empty list, since all.back() below would then be undefined.
  void Check(uint64_t total) const {
    ASSERT_FALSE(all.empty());
    for (size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE("report " + std::to_string(i));
      EXPECT_EQ(all[i].total, total);
      EXPECT_LE(all[i].done, total);
      if (i > 0) {
        EXPECT_GE(all[i].done, all[i - 1].done);
      }
    }
    // Progress must end exactly at the total, not merely stay within it.
    EXPECT_EQ(all.back().done, total);
  }
};

TEST(ReadingSetups, ProgressCountsTheBytesReadAndNamesTheFileWorkedOn) {
  SCOPED_TRACE(kSeedNote);
  const fs::path dir = CaseDir();
  pack::BuildInputs inputs;
  WriteFileBytes(dir / "stub.bin", StubImage(4000, kSeed, false));
  // Sizes just past whole mebibytes, such as (3u << 20) + 7 = 3145735 bytes, so the totals are
  // unlikely to come out as round numbers by chance.
  WriteFileBytes(dir / "main.exe", TestBytes((3u << 20) + 7, kSeed + 1, false));
  WriteFileBytes(dir / "big.bin", TestBytes((2u << 20) + 3, kSeed + 2, false));
  WriteFileBytes(dir / "data.pkg", TestBytes((1u << 20) + 5, kSeed + 3, true));
  WriteFileBytes(dir / "setup.ini", Bytes("[setup]\r\nname=progress\r\n"));
  inputs.stubPath = U16(dir / "stub.bin");
  inputs.mainProgramPath = U16(dir / "main.exe");
  inputs.key = &DemoKey(1);
  // A fixed time input for the build.
  inputs.sourceDateEpoch = 1700000000;
  const struct {
    const char* name;
    pack::StoredFile::Form form;
  } stored[] = {{"big.bin", pack::StoredFile::Form::kAsIs},
                {"data.pkg", pack::StoredFile::Form::kPackage},
                {"setup.ini", pack::StoredFile::Form::kText}};
  for (const auto& file : stored) {
    pack::StoredFile entry;
    entry.path = U16(dir / file.name);
    entry.form = file.form;
    inputs.files.push_back(entry);
  }
  const std::u16string setup = U16(dir / "setup.exe");
  ASSERT_TRUE(pack::BuildSetup(inputs, setup).ok());
  pack::SetupInfo info;
  ASSERT_TRUE(pack::ReadSetup(setup, info).ok());
  uint64_t storedBytes = 0;
  // Sums the lengths recorded in the setup, which for packed files differ from the source sizes.
  for (const SfxFileEntry& entry : info.files) storedBytes += entry.length;

  // verify: the signed range, then the main program's stretch.
  Reports verified;
  pack::VerifyReport report;
  ASSERT_TRUE(pack::VerifySetup(setup, nullptr, report, verified.Callback()).ok());
  // Summed in 64 bits. Verification reads the signed range once and then the main program's
  // stretch again.
  verified.Check(uint64_t{info.signedLength} + info.mainProgramLength);
  EXPECT_EQ(verified.items, std::vector<std::u16string>{u"setup.exe"});

  // extract: the same, then every stored file, each named by its stored name
  // as it is written.
  const fs::path out = dir / "out";
  Reports extracted;
  ASSERT_TRUE(
      pack::ExtractSetup(setup, U16(out), kSetupOvrName, nullptr, extracted.Callback()).ok());
  extracted.Check(uint64_t{info.signedLength} + info.mainProgramLength + storedBytes);
  std::vector<std::u16string> expected = {u"setup.exe", kSetupOvrName};
  for (const auto& file : stored) expected.push_back(U16(file.name));
  EXPECT_EQ(extracted.items, expected);

  // --unpack: each stored file read twice, checked and unpacked; the file
  // stored as it is only named.
  Reports unpacked;
  ASSERT_TRUE(pack::UnpackStoredFiles(U16(out), info.files, nullptr, unpacked.Callback()).ok());
  unpacked.Check(2 * storedBytes);
  // Unpacking names only the stored files, in build order, including big.bin, which is stored as
  // it is.
  expected.erase(expected.begin(), expected.begin() + 2);
  EXPECT_EQ(unpacked.items, expected);
  // The package round-trips: unpacked data.pkg equals its source.
  EXPECT_TRUE(SameBytes(ReadFileBytes(out / "data.pkg"), ReadFileBytes(dir / "data.pkg")));

  // extract --unpack shows both as one, in the setup's bytes (each stage
  // reads more than the setup holds), ending at the setup's size.
  for (bool unpack : {false, true}) {
    SCOPED_TRACE(unpack ? "with unpacking" : "extraction alone");
    const fs::path again = dir / (unpack ? "again-unpacked" : "again");
    Reports shown;
    // One callback shared by the stages, scaled to run from 0 to info.fileSize. With an unpack
    // stage, UnpackWork gives that stage its share; 0 means extraction alone.
    pack::StagedProgress stages(shown.Callback(), info.fileSize,
                                unpack ? pack::UnpackWork(info.files) : 0);
    ASSERT_TRUE(pack::ExtractSetup(setup, U16(again), kSetupOvrName, nullptr, stages.Stage()).ok());
    // Index just past extraction's reports; its last report marks where the first stage ended.
    const size_t extraction = shown.all.size();
    if (unpack) {
      ASSERT_TRUE(pack::UnpackStoredFiles(U16(again), info.files, nullptr, stages.Stage()).ok());
      // Halfway, by work: the extraction reads the setup and its stored
      // files once more, the unpacking the stored files twice.
      const double share = double(info.signedLength + info.mainProgramLength + storedBytes) /
                           double(info.signedLength + info.mainProgramLength + 3 * storedBytes);
      EXPECT_NEAR(double(shown.all[extraction - 1].done), share * double(info.fileSize),
                  double(info.fileSize) / 1000);
    }
    // Both variants must end at the setup's size, whatever their stages read.
    shown.Check(info.fileSize);
  }
}

// ---- Signing single files ------------------------------------------------------

TEST(SignFile, AppendsEachKindOfBlockThatTheCheckAccepts) {
  const fs::path dir = CaseDir();
  struct Row {
    const char* name;
    SignatureKind kind;
    std::vector<uint8_t> content;
  };
  const std::vector<Row> rows = {
      {"raw", SignatureKind::RawSignature, TestBytes(3000, kSeed, false)},
      {"text", SignatureKind::TextSignature, Bytes("[a]\r\nb=c\r\nno newline at the end")},
      {"digest", SignatureKind::TextDigest, TestBytes(3000, kSeed + 1, false)},
      {"empty text", SignatureKind::TextSignature, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir / (std::string(row.name) + ".bin");
    WriteFileBytes(path, row.content);
    const PackResult signedFile = pack::SignFile(U16(path), row.kind, &DemoKey(2));
    ASSERT_TRUE(signedFile.ok()) << signedFile.message;
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    std::vector<uint8_t> covered = row.content;
    // Text and digest blocks cover the content plus CRLF, so an empty text file becomes "\r\n"
    // before signing; raw blocks cover the content unchanged.
    if (row.kind != SignatureKind::RawSignature) {
      covered.push_back('\r');
      covered.push_back('\n');
    }
    EXPECT_TRUE(SameBytes(Slice(bytes, 0, covered.size()), covered));
    // The file grows by exactly the block size for its kind, with nothing else added.
    EXPECT_EQ(bytes.size(), covered.size() + SignatureBlockSize(row.kind));
    // CheckBlock works on a copy named copy.bin in the same folder; the count at the end of the
    // test allows for it.
    const BlockCheck check = CheckBlock(dir, "copy.bin", bytes);
    EXPECT_EQ(check.found, 0u);
    EXPECT_EQ(check.kind, row.kind);
    EXPECT_EQ(check.signedLength, covered.size());
    EXPECT_EQ(check.verified, 0u);

    // Signed once is enough: a second block is refused, the file kept.
    const PackResult again = pack::SignFile(U16(path), SignatureKind::RawSignature, &DemoKey(2));
    EXPECT_EQ(again.error, PackError::kBadInput);
    EXPECT_NE(again.message.find("already carries"), std::string::npos) << again.message;
    EXPECT_TRUE(SameBytes(ReadFileBytes(path), bytes));
  }
  // One file per row plus copy.bin: signing must leave no temporary files behind.
  EXPECT_EQ(FolderEntries(dir).size(), rows.size() + 1);  // and the copy; no temporary files
}

TEST(SignFile, RefusesWhatItCannotSign) {
  const fs::path dir = CaseDir();
  // The 0xE9 byte at offset 1 makes this file unfit for a text signature; a raw signature without
  // a key fails on the key instead.
  WriteFileBytes(dir / "binary.bin", {'a', 0xE9, 'b'});
  WriteFileBytes(dir / "empty.bin", {});
  struct Row {
    const char* file;
    SignatureKind kind;
    bool withKey;
    PackError error;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"binary.bin", SignatureKind::TextSignature, true, PackError::kBadInput,
       "byte 0xE9 at offset 1"},
      {"binary.bin", SignatureKind::RawSignature, false, PackError::kBadKey, "private key"},
      {"missing.bin", SignatureKind::RawSignature, true, PackError::kReadFailed,
       "No such file or directory"},
      {"empty.bin", SignatureKind::RawSignature, true, PackError::kBadInput, "it is empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const PackResult result =
        pack::SignFile(U16(dir / row.file), row.kind, row.withKey ? &DemoKey(1) : nullptr);
    EXPECT_EQ(result.error, row.error) << result.message;
    EXPECT_NE(result.message.find(row.message), std::string::npos) << result.message;
  }
  // Refused calls must leave the inputs untouched and create no file, not even missing.bin.
  EXPECT_EQ(ReadFileBytes(dir / "binary.bin"), (std::vector<uint8_t>{'a', 0xE9, 'b'}));
  EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"binary.bin", "empty.bin"}));
}

// ---- Public key tables -----------------------------------------------------------

TEST(ReadPublicKeyTable, ReadsTheDemoKeysAsTheBuildsTable) {
  // The public key of each slot (the false argument; true gives the private key, refused below).
  std::vector<std::u16string> paths;
  for (uint32_t slot = 0; slot < kKeySlotCount; ++slot)
    paths.push_back(U16(DemoKeyPath(slot, false)));
  pack::KeyTable table;
  const PackResult read = pack::ReadPublicKeyTable(paths, table);
  ASSERT_TRUE(read.ok()) << read.message;
  // Reading the demo keys must reproduce the table compiled into the build, byte for byte.
  EXPECT_EQ(std::memcmp(table, kPublicKeyTable, sizeof table), 0);

  // Empty and missing entries leave their slots empty.
  ASSERT_TRUE(pack::ReadPublicKeyTable({u"", paths[1]}, table).ok());
  EXPECT_EQ(std::memcmp(&table[1], &kPublicKeyTable[1], sizeof table[1]), 0);
  const DsaPublicKey empty = {};
  EXPECT_EQ(std::memcmp(&table[0], &empty, sizeof empty), 0);
  EXPECT_EQ(std::memcmp(&table[3], &empty, sizeof empty), 0);

  struct Row {
    const char* name;
    std::vector<std::u16string> paths;
    PackError error;
    const char* message;
  };
  // Five names are refused as too many before any of them is opened, which is why the nonexistent
  // paths "a" to "e" give kBadInput rather than a read failure.
  const std::vector<Row> rows = {
      {"private key", {U16(DemoKeyPath(0, true))}, PackError::kBadKey, "no PEM public key"},
      {"missing",
       {U16(CaseDir() / "none.pem")},
       PackError::kReadFailed,
       "No such file or directory"},
      {"five slots", {u"a", u"b", u"c", u"d", u"e"}, PackError::kBadInput, "four slots"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PackResult result = pack::ReadPublicKeyTable(row.paths, table);
    EXPECT_EQ(result.error, row.error) << result.message;
    EXPECT_NE(result.message.find(row.message), std::string::npos) << result.message;
  }
}

TEST(UtcTimeText, GivesCalendarDatesInUtc) {
  // Time zero must give the start of the Unix epoch, with zero-padded fields.
  EXPECT_EQ(pack::UtcTimeText(0), "1970-01-01 00:00:00");
  // A value on a leap day, which the calendar conversion must count correctly.
  EXPECT_EQ(pack::UtcTimeText(951825599), "2000-02-29 11:59:59");
  EXPECT_EQ(pack::UtcTimeText(1700000000), "2023-11-14 22:13:20");
}

}  // namespace
}  // namespace sfx::test
