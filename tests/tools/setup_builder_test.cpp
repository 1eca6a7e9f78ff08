// BuildSetup: what it writes, read back with the stub's own reader and with
// the tool's; reproducibility; the inputs it refuses and what it leaves
// behind when it fails.
#include <gtest/gtest.h>

#include <cryptopp/sha.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include "archive/sfx_archive.h"
#include "archive/sfx_format.h"
#include "common/u16.h"
#include "pack_test_util.h"
#include "sfxpack/keys.h"
#include "sfxpack/output_file.h"
#include "sfxpack/rules.h"
#include "sfxpack/setup_builder.h"
#include "sfxpack/setup_reader.h"
#include "sfxpack/texts.h"
#include "support/test_support.h"

namespace sfx::test {
namespace {

using pack::BuildInputs;
using pack::BuildSetup;
using pack::PackError;
using pack::PackResult;
using pack::StoredFile;
namespace fs = std::filesystem;

// A fixed seed makes every run draw the same pseudo-random inputs; kSeedNote puts it into failure
// traces so a failing case can be redrawn.
constexpr uint32_t kSeed = 4711;
const std::string kSeedNote = "pseudo-random inputs from seed " + std::to_string(kSeed);
constexpr int64_t kEpoch = 1700000000;  // 2023-11-14 22:13:20 UTC

// One stored input: its form, method, contents and the name it lands under.
struct Stored {
  // The form decides how the file lands: as it is, as a package, or as text with a signature
  // block. The round trip checks the method only for packages.
  StoredFile::Form form;
  PackMethod method;
  std::vector<uint8_t> bytes;
  std::string name;
};

// Yields 43 CRLF-ended lines of printable text with one tab, whose values change with the seed, so
// different seeds give different texts the text form accepts.
std::vector<uint8_t> TextBytes(uint32_t seed) {
  std::string text =
      "[setup]\r\nproduct=Demo " + std::to_string(seed) + "\r\n\tpath=C:\\Program Files\\Demo\r\n";
  for (int i = 0; i < 40; ++i)
    text += "key" + std::to_string(i) + "=value " + std::to_string(i * seed) + "\r\n";
  return Bytes(text);
}

// Writes the inputs into `dir` and fills a BuildInputs that stores them.
struct Inputs {
  fs::path dir;
  std::vector<uint8_t> stub, main;
  std::vector<Stored> stored;
  BuildInputs buildInputs;

  // Writes the stub and the main program, then one file per stored entry, named inputN.dat after
  // its index. Later tests address those files by that name to change their times or sizes. Each
  // StoredFile keeps the entry's form, method and landing name.
  Inputs(const fs::path& folder, bool signedStub, std::vector<Stored> files)
      : dir(folder), stored(std::move(files)) {
    // The third argument decides whether the stub image already ends in a signature block; the
    // round trip expects BuildSetup to add a raw block only to an unsigned stub.
    stub = StubImage(3000, kSeed, signedStub);
    main = TestBytes(60000, kSeed + 1, true);
    WriteFileBytes(dir / "stub.bin", stub);
    WriteFileBytes(dir / "main.exe", main);
    buildInputs.stubPath = U16(dir / "stub.bin");
    buildInputs.mainProgramPath = U16(dir / "main.exe");
    // The demo key of slot 1; VerifySetup later reports slot 1 for a setup signed with it in the
    // raw form.
    buildInputs.key = &DemoKey(1);
    // The é lies inside Latin-1, which the setup name must keep to (a euro sign is refused below).
    buildInputs.sfxName = u"Demo Setup \u00e9";
    buildInputs.commandLine = u"/lang=de %SFXNAME%";
    for (size_t i = 0; i < stored.size(); ++i) {
      const fs::path input = dir / ("input" + std::to_string(i) + ".dat");
      WriteFileBytes(input, stored[i].bytes);
      StoredFile file;
      file.path = U16(input);
      file.name = FromUtf8(stored[i].name);
      file.form = stored[i].form;
      file.method = stored[i].method;
      buildInputs.files.push_back(file);
    }
  }
};

// Renders a failed result as its numeric error and message, for assertion output.
std::string Describe(const PackResult& result) {
  return "error " + std::to_string(static_cast<int>(result.error)) + ": " + result.message;
}

// ---- Round trips -----------------------------------------------------------------

TEST(BuildSetup, RoundTripsThroughTheStubsReaderInEveryForm) {
  SCOPED_TRACE(kSeedNote);
  const auto kAsIs = StoredFile::Form::kAsIs;
  const auto kPackage = StoredFile::Form::kPackage;
  const auto kText = StoredFile::Form::kText;
  struct Row {
    const char* name;
    PackMethod mainMethod, directoryMethod;
    bool textDigest, signedStub, fixedTime;
    std::vector<Stored> files;
  };
  // Between them, the rows cover both methods for main program and directory, signed and unsigned
  // stubs, fixed and per-file times, empty inputs, a name beyond ASCII, and a setup with no stored
  // files.
  const std::vector<Row> rows = {
      {"zlib-raw",
       PackMethod::kZlib,
       PackMethod::kZlib,
       false,
       false,
       true,
       {{kPackage, PackMethod::kZlib, TestBytes(20000, kSeed + 2, true), "data1.pkg"},
        {kText, PackMethod::kZlib, TextBytes(kSeed), "setup.ini"},
        {kAsIs, PackMethod::kZlib, TestBytes(5000, kSeed + 3, false), "readme.bin"}}},
      {"lzma-raw-signed-stub",
       PackMethod::kLzma,
       PackMethod::kLzma,
       false,
       true,
       false,
       {{kPackage, PackMethod::kLzma, TestBytes(30000, kSeed + 4, true), "Core.pkg"},
        {kPackage, PackMethod::kZlib, {}, "empty.pkg"},
        {kAsIs, PackMethod::kZlib, {}, "empty.bin"}}},
      {"text-digest",
       PackMethod::kZlib,
       PackMethod::kLzma,
       true,
       false,
       true,
       {{kText, PackMethod::kZlib, TextBytes(kSeed + 5), "lang.ini"},
        {kAsIs, PackMethod::kZlib, TestBytes(7000, kSeed + 6, false), "\u00c4nderung.txt"}}},
      {"no-files", PackMethod::kLzma, PackMethod::kZlib, false, true, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = CaseDir(row.name);
    Inputs inputs(dir, row.signedStub, row.files);
    inputs.buildInputs.mainMethod = row.mainMethod;
    inputs.buildInputs.directoryMethod = row.directoryMethod;
    inputs.buildInputs.textDigest = row.textDigest;
    std::vector<int64_t> times;
    for (size_t i = 0; i < row.files.size(); ++i) {
      // Without a fixed time each input gets its own write time, a day apart (1600000000,
      // 1600086400, ...), so the entry times must come from the files. With one, every entry
      // carries kEpoch.
      times.push_back(row.fixedTime ? kEpoch : 1600000000 + 86400 * static_cast<int64_t>(i));
      if (!row.fixedTime) SetWriteTime(dir / ("input" + std::to_string(i) + ".dat"), times.back());
    }
    if (row.fixedTime) inputs.buildInputs.sourceDateEpoch = kEpoch;
    const fs::path output = dir / "setup.exe";
    const PackResult built = BuildSetup(inputs.buildInputs, U16(output));
    ASSERT_TRUE(built.ok()) << Describe(built);
    // A round trip with valid inputs must draw no warning at all.
    EXPECT_TRUE(built.warnings.empty());
    const std::vector<uint8_t> setup = ReadFileBytes(output);

    // The stub's own reader.
    CSfxArchive archive;
    ASSERT_EQ(archive.Open(U16(output).c_str()), 0u);
    EXPECT_EQ(archive.directory.sfxName, inputs.buildInputs.sfxName);
    EXPECT_EQ(archive.directory.commandLineTemplate, inputs.buildInputs.commandLine);
    ASSERT_EQ(archive.directory.files.size(), row.files.size());

    // 1. The stub's image, closed by a raw signature block.
    size_t at = inputs.stub.size();
    EXPECT_TRUE(SameBytes(Slice(setup, 0, inputs.stub.size()), inputs.stub));
    if (!row.signedStub) {
      // An unsigned stub is closed by a raw block of kRawSignatureBlockSize bytes whose signed
      // length is exactly the stub's bytes.
      at += kRawSignatureBlockSize;
      const BlockCheck image = CheckBlock(dir, "image.bin", Slice(setup, 0, at));
      EXPECT_EQ(image.kind, SignatureKind::RawSignature);
      EXPECT_EQ(image.signedLength, inputs.stub.size());
      EXPECT_EQ(image.verified, 0u);
    }

    // 2. The stored files, back to back, each in its landing form.
    for (size_t i = 0; i < row.files.size(); ++i) {
      const Stored& file = row.files[i];
      const SfxFileEntry& entry = archive.directory.files[i];
      SCOPED_TRACE(file.name);
      EXPECT_EQ(entry.name, FromUtf8(file.name));
      // Stored files lie back to back; the first starts right after the stub (and its block), with
      // no gap.
      EXPECT_EQ(entry.offset, at);
      EXPECT_EQ(entry.time, times[i]);
      const std::vector<uint8_t> landed = Slice(setup, entry.offset, entry.length);
      at += entry.length;
      if (file.form == kAsIs) {
        EXPECT_TRUE(SameBytes(landed, file.bytes));
        continue;
      }
      const BlockCheck block = CheckBlock(dir, "stored" + std::to_string(i), landed);
      EXPECT_EQ(block.verified, 0u);
      // A package ends in its own raw block over everything before it. Its header names the
      // method, and unpacking gives the input back.
      if (file.form == kPackage) {
        EXPECT_EQ(block.kind, SignatureKind::RawSignature);
        EXPECT_EQ(block.signedLength, entry.length - kRawSignatureBlockSize);
        EXPECT_EQ(pack::ReadPackageHeader(landed.data(), landed.size()).method, file.method);
        EXPECT_TRUE(SameBytes(Unpacked(landed), file.bytes));
      } else {
        // The text form appends CRLF to the text and then a text signature block. The block's 80
        // bytes, ending 8 before its end, must be uppercase hex digits only.
        std::vector<uint8_t> text = file.bytes;
        text.push_back('\r');
        text.push_back('\n');
        EXPECT_EQ(block.kind, SignatureKind::TextSignature);
        ASSERT_EQ(landed.size(), text.size() + kTextSignatureBlockSize);
        EXPECT_TRUE(SameBytes(Slice(landed, 0, text.size()), text));
        const std::string hex(landed.end() - 88, landed.end() - 8);
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
      }
    }

    // 3. The main program's package, behind the stored files.
    EXPECT_EQ(archive.directory.mainProgramOffset, at);
    const std::vector<uint8_t> mainStretch =
        Slice(setup, archive.directory.mainProgramOffset, archive.directory.mainProgramLength);
    EXPECT_TRUE(SameBytes(Unpacked(mainStretch), inputs.main));
    EXPECT_EQ(pack::ReadPackageHeader(mainStretch.data(), mainStretch.size()).method,
              row.mainMethod);
    EXPECT_EQ(CheckBlock(dir, "main.pkg", mainStretch).verified, 0u);
    at += archive.directory.mainProgramLength;

    // 4. The directory right behind it, 5. the trailer, 6. the outer block.
    uint8_t value[kSignatureValueSize];
    SignatureKind kind;
    uint32_t signedLength = 0;
    // The outer block sits at the file's end and signs everything before it, so its signed length
    // plus one raw block's size is the whole file.
    ASSERT_EQ(FindSignatureBlock(U16(output).c_str(), value, kind, signedLength), 0u);
    EXPECT_EQ(kind, row.textDigest ? SignatureKind::TextDigest : SignatureKind::RawSignature);
    EXPECT_EQ(signedLength + kRawSignatureBlockSize, setup.size());
    // The trailer lies just before the signed length's end; with the text digest two bytes further
    // back, as a CRLF sits between trailer and block. Its first 4 bytes hold the directory's
    // offset, little-endian, followed by a 16-byte magic.
    const uint32_t trailer = signedLength - kTrailerSize - (row.textDigest ? 2 : 0);
    if (row.textDigest) {
      EXPECT_TRUE(SameBytes(Slice(setup, signedLength - 2, 2), Bytes("\r\n")));
    }
    EXPECT_EQ(Le32(setup, trailer), at);
    EXPECT_EQ(Slice(setup, trailer + 4, 16), Bytes("KVXsetupSelfExt2"));
    // The packed directory fills the gap between the main program's end and the trailer.
    const std::vector<uint8_t> directoryStretch = Slice(setup, at, trailer - at);
    EXPECT_EQ(pack::ReadPackageHeader(directoryStretch.data(), directoryStretch.size()).method,
              row.directoryMethod);
    EXPECT_EQ(CheckBlock(dir, "directory.pkg", directoryStretch).verified, 0u);
    const std::vector<uint8_t> directory = Unpacked(directoryStretch);
    // The directory is a chunk list in this fixed order, with one FILE chunk per stored file
    // inside LIST; each FILE holds NAME then PTRL.
    EXPECT_EQ(ChunkTags(directory),
              (std::vector<std::string>{"MODE", "SFXN", "CMDL", "CMDP", "LIST"}));
    EXPECT_EQ(ChunkPayload(directory, "MODE"), Bytes("extract"));
    const std::vector<uint8_t> list = ChunkPayload(directory, "LIST");
    EXPECT_EQ(ChunkTags(list), std::vector<std::string>(row.files.size(), "FILE"));
    if (!row.files.empty()) {
      EXPECT_EQ(ChunkTags(ChunkPayload(list, "FILE")), (std::vector<std::string>{"NAME", "PTRL"}));
    }

    // The tool's own reading agrees with the stub's, and so does its check.
    pack::VerifyReport report;
    // With no key table given, VerifySetup must accept the build. It reports slot 1 for the demo
    // key and -1 for the text digest form, which is checked with no key.
    const PackResult verified = pack::VerifySetup(U16(output), nullptr, report);
    EXPECT_TRUE(verified.ok()) << Describe(verified);
    EXPECT_EQ(report.keySlot, row.textDigest ? -1 : 1);
    EXPECT_EQ(report.info.sfxName, archive.directory.sfxName);
    EXPECT_EQ(report.info.commandLineTemplate, archive.directory.commandLineTemplate);
    EXPECT_EQ(report.info.mainProgramOffset, archive.directory.mainProgramOffset);
    EXPECT_EQ(report.info.mainProgramLength, archive.directory.mainProgramLength);
    ASSERT_EQ(report.info.files.size(), archive.directory.files.size());
    for (size_t i = 0; i < archive.directory.files.size(); ++i) {
      EXPECT_EQ(report.info.files[i].name, archive.directory.files[i].name);
      EXPECT_EQ(report.info.files[i].offset, archive.directory.files[i].offset);
      EXPECT_EQ(report.info.files[i].length, archive.directory.files[i].length);
      EXPECT_EQ(report.info.files[i].time, archive.directory.files[i].time);
    }

    // Extraction gives back the main program and every file as stored.
    const fs::path out = dir / "out" / "nested";
    const PackResult extracted = pack::ExtractSetup(U16(output), U16(out));
    ASSERT_TRUE(extracted.ok()) << Describe(extracted);
    EXPECT_TRUE(SameBytes(ReadFileBytes(out / "setup.ovr"), inputs.main));
    for (const SfxFileEntry& entry : archive.directory.files) {
      const fs::path landed = out / fs::u8path(ToUtf8(entry.name));
      EXPECT_TRUE(SameBytes(ReadFileBytes(landed), Slice(setup, entry.offset, entry.length)))
          << ToUtf8(entry.name);
      EXPECT_EQ(WriteTimeOf(landed), entry.time) << ToUtf8(entry.name);
    }
    EXPECT_EQ(FolderEntries(out).size(), row.files.size() + 1);
  }
}

// Both builds use one fixed time while the first input's own time differs between them; identical
// bytes show that the fixed time replaces it. A third build with another fixed time differs, so
// the time does reach the output.
TEST(BuildSetup, TwoBuildsFromTheSameInputsAreByteIdentical) {
  SCOPED_TRACE(kSeedNote);
  const fs::path dir = CaseDir();
  Inputs inputs(
      dir, false,
      {{StoredFile::Form::kPackage, PackMethod::kLzma, TestBytes(9000, kSeed + 7, true), "a.pkg"},
       {StoredFile::Form::kText, PackMethod::kZlib, TextBytes(kSeed + 8), "b.ini"}});
  inputs.buildInputs.sourceDateEpoch = kEpoch;
  // Inputs with times of their own, which the fixed time replaces.
  SetWriteTime(dir / "input0.dat", 1000000000);
  ASSERT_TRUE(BuildSetup(inputs.buildInputs, U16(dir / "first.exe")).ok());
  SetWriteTime(dir / "input0.dat", 1100000000);
  ASSERT_TRUE(BuildSetup(inputs.buildInputs, U16(dir / "second.exe")).ok());
  const std::vector<uint8_t> first = ReadFileBytes(dir / "first.exe");
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "second.exe"), first));

  CSfxArchive archive;
  ASSERT_EQ(archive.Open(U16(dir / "first.exe").c_str()), 0u);
  for (const SfxFileEntry& entry : archive.directory.files) EXPECT_EQ(entry.time, kEpoch);

  // Another fixed time gives another file.
  inputs.buildInputs.sourceDateEpoch = kEpoch + 1;
  ASSERT_TRUE(BuildSetup(inputs.buildInputs, U16(dir / "third.exe")).ok());
  EXPECT_FALSE(SameBytes(ReadFileBytes(dir / "third.exe"), first));
}

// Lowercase hex of the SHA-256 digest, high nibble of each byte first, matching the form of
// kExpected below.
std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
  CryptoPP::SHA256 sha;
  uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
  sha.CalculateDigest(digest, bytes.data(), bytes.size());
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : digest) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return text;
}

// A text of at least `size` bytes: lines of TextBytes one after another.
std::vector<uint8_t> LongText(size_t size, uint32_t seed) {
  std::vector<uint8_t> text;
  while (text.size() < size) {
    const std::vector<uint8_t> part = TextBytes(seed++);
    text.insert(text.end(), part.begin(), part.end());
  }
  text.resize(size);
  return text;
}

// Inputs of several MiB, at sizes that are no multiple of any piece size,
// in every form and both methods, compressible and not.
std::vector<Stored> MegabyteFiles() {
  std::vector<uint8_t> mixed = TestBytes((2u << 20) + 333, kSeed + 11, true);
  const std::vector<uint8_t> noise = TestBytes((1u << 20) + 17, kSeed + 12, false);
  mixed.insert(mixed.begin() + (1u << 20), noise.begin(), noise.end());
  return {{StoredFile::Form::kPackage, PackMethod::kZlib,
           TestBytes((5u << 20) + 123, kSeed + 9, true), "zlib.pkg"},
          {StoredFile::Form::kAsIs, PackMethod::kZlib, TestBytes((3u << 20) + 5, kSeed + 10, false),
           "asis.bin"},
          {StoredFile::Form::kPackage, PackMethod::kLzma, mixed, "lzma.pkg"},
          {StoredFile::Form::kText, PackMethod::kZlib, LongText((2u << 20) + 1001, kSeed + 13),
           "long.ini"},
          {StoredFile::Form::kPackage, PackMethod::kLzma, TestBytes(4000, kSeed + 14, true),
           "small.pkg"}};
}

// The bytes of this setup were fixed by the build that held each input and
// each package whole in memory (packed by the one-call coders); a build
// that streams its inputs must give them unchanged, whatever the number of
// threads.
TEST(BuildSetup, MegabyteInputsGiveTheSetupTheWholeInMemoryBuildGave) {
  SCOPED_TRACE(kSeedNote);
  const fs::path dir = CaseDir();
  Inputs inputs(dir, false, MegabyteFiles());
  // Overwrites the main program the constructor wrote with a larger one, so the main package is
  // also several MiB.
  const std::vector<uint8_t> main = TestBytes((4u << 20) + 4321, kSeed + 15, false);
  WriteFileBytes(dir / "main.exe", main);
  inputs.buildInputs.mainMethod = PackMethod::kZlib;
  inputs.buildInputs.directoryMethod = PackMethod::kLzma;
  inputs.buildInputs.sourceDateEpoch = kEpoch;
  // Digest of the whole expected setup. Any change to the layout, the coders' output or the order
  // of the parts changes it, and it must hold for one thread and for three.
  const char* const kExpected = "42941840fd5b0c669ddbca4013d53093cff8dc31d77ec52c2ad22482df153705";
  for (unsigned jobs : {1u, 3u}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    inputs.buildInputs.jobs = jobs;
    const fs::path output = dir / ("setup" + std::to_string(jobs) + ".exe");
    const PackResult built = BuildSetup(inputs.buildInputs, U16(output));
    ASSERT_TRUE(built.ok()) << Describe(built);
    EXPECT_EQ(Sha256Hex(ReadFileBytes(output)), kExpected);
    pack::VerifyReport report;
    EXPECT_TRUE(pack::VerifySetup(U16(output), nullptr, report).ok());
  }
}

// ---- Pack, or store when packing does not pay -----------------------------------

TEST(PackingPays, OnlyASavingOfOnePercentPays) {
  // Traced from the rows: packing pays when the saving times 100 is at least the size, so 1000
  // into 990 pays and into 991 does not. An empty input never pays, and a larger packed form never
  // does. The last rows flank the boundary at the largest 32-bit size: a saving of 42949673 bytes
  // is at least 1% of 4294967295, one byte less is not.
  const struct {
    uint64_t size, packedForm;
    bool pays;
  } rows[] = {
      {0, 0, false},         {0, 10, false},          {1, 0, true},
      {50, 49, true},        {50, 50, false},         {100, 99, true},
      {100, 100, false},     {101, 99, true},         {101, 100, false},
      {1000, 990, true},     {1000, 991, false},      {1000, 1200, false},
      {0xFFFFFFFFu, 0, true}, {0xFFFFFFFFu, 0xFFFFFFFFu - 42949673, true},
      {0xFFFFFFFFu, 0xFFFFFFFFu - 42949672, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(pack::PackingPays(row.size, row.packedForm), row.pays)
        << row.size << " bytes packed into " << row.packedForm;
  }
}

// Each file given asIsUnlessSmaller lands in the smaller form: the package
// when it saves at least 1%, else the file as it is; the stub's reader
// reads both; the choice is the same whatever the number of threads, and
// the progress counts every input byte once.
TEST(BuildSetup, PackOrStoreLandsEachFileInTheFormThatPays) {
  SCOPED_TRACE(kSeedNote);
  const auto kAsIs = StoredFile::Form::kAsIs;
  const auto kPackage = StoredFile::Form::kPackage;
  struct Row {
    const char* name;
    PackMethod method;
    std::vector<uint8_t> bytes;
    StoredFile::Form expected;
  };
  // Noise does not shrink and lands as it is; compressible bytes and long text land packed. The
  // empty and the 10-byte input land as they are, as packing saves them too little.
  const std::vector<Row> rows = {
      {"noise.lzma", PackMethod::kLzma, TestBytes(200000, kSeed + 20, false), kAsIs},
      {"noise.zlib", PackMethod::kZlib, TestBytes(200000, kSeed + 21, false), kAsIs},
      {"data.lzma", PackMethod::kLzma, TestBytes(200000, kSeed + 22, true), kPackage},
      {"setup.ini", PackMethod::kZlib, LongText(100000, kSeed + 23), kPackage},
      {"empty.bin", PackMethod::kLzma, {}, kAsIs},
      {"tiny.ini", PackMethod::kLzma, Bytes("[a]\r\nb=c\r\n"), kAsIs},
      // Larger than a spool keeps in memory, given up once past what pays.
      {"large.zlib", PackMethod::kZlib, TestBytes((5u << 20) + 7, kSeed + 24, false), kAsIs},
  };
  std::vector<Stored> files;
  // Every entry asks for a package with asIsUnlessSmaller set, so the landing form is the
  // builder's choice, which it reports through `landed`.
  for (const Row& row : rows) files.push_back({kPackage, row.method, row.bytes, row.name});
  const fs::path dir = CaseDir();
  Inputs inputs(dir, false, files);
  for (StoredFile& file : inputs.buildInputs.files) file.asIsUnlessSmaller = true;
  inputs.buildInputs.sourceDateEpoch = kEpoch;

  std::vector<uint8_t> first;
  for (unsigned jobs : {1u, 3u}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    inputs.buildInputs.jobs = jobs;
    const fs::path output = dir / ("setup" + std::to_string(jobs) + ".exe");
    pack::Progress last;
    std::vector<StoredFile::Form> landed;
    // The fourth argument receives each file's landing form in input order; the progress callback
    // keeps only the last report.
    const PackResult built = BuildSetup(
        inputs.buildInputs, U16(output), [&last](const pack::Progress& p) { last = p; }, &landed);
    ASSERT_TRUE(built.ok()) << Describe(built);
    EXPECT_EQ(last.done, last.total);
    const std::vector<uint8_t> setup = ReadFileBytes(output);
    // The one-thread build's bytes become the reference the three-thread build must match.
    if (first.empty()) first = setup;
    EXPECT_TRUE(SameBytes(setup, first));

    CSfxArchive archive;
    ASSERT_EQ(archive.Open(U16(output).c_str()), 0u);
    ASSERT_EQ(archive.directory.files.size(), rows.size());
    ASSERT_EQ(landed.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      SCOPED_TRACE(row.name);
      const SfxFileEntry& entry = archive.directory.files[i];
      const std::vector<uint8_t> stored = Slice(setup, entry.offset, entry.length);
      EXPECT_EQ(landed[i], row.expected);
      if (row.expected == kAsIs) {
        EXPECT_TRUE(SameBytes(stored, row.bytes));
        continue;
      }
      // A file that lands packed must be strictly smaller than its input, per the 1% rule.
      EXPECT_LT(stored.size(), row.bytes.size());
      EXPECT_EQ(pack::ReadPackageHeader(stored.data(), stored.size()).method, row.method);
      EXPECT_TRUE(SameBytes(Unpacked(stored), row.bytes));
    }
    pack::VerifyReport report;
    EXPECT_TRUE(pack::VerifySetup(U16(output), nullptr, report).ok());
  }
  // No spool's temporary file is left beside the output.
  for (const std::string& entry : FolderEntries(dir))
    EXPECT_EQ(entry.find(".sfxpack-"), std::string::npos) << entry;
}

// ---- Refusals ------------------------------------------------------------------

TEST(BuildSetup, RefusesNamesTheStubWouldNotExtract) {
  struct Row {
    std::u16string name;
    bool accepted;
  };
  // Traced from the rows: refused are an empty name, a name with a separator or drive colon, . and
  // .., a trailing dot or space, and device names in any case, with or without an extension, even
  // "NUL .txt". Also refused are characters past Latin-1, wildcards and control characters.
  // CONSOLE, COM10 and con-x are not device names, and ÿ is the last Latin-1 character.
  const std::vector<Row> rows = {
      {u"", false},          {u"a\\b.txt", false},   {u"a/b.txt", false},    {u"c:x.txt", false},
      {u".", false},         {u"..", false},         {u"name.", false},      {u"name ", false},
      {u"CON", false},       {u"con.txt", false},    {u"Lpt1", false},       {u"COM9.log", false},
      {u"NUL .txt", false},  {u"aux.tar.gz", false}, {u"\u0100.txt", false}, {u"a*b", false},
      {u"tab\there", false}, {u"a?", false},         {u"CONSOLE", true},     {u"COM10", true},
      {u"con-x.txt", true},  {u"\u00ff.txt", true},  {u".hidden", true},     {u"a b.txt", true},
  };
  const fs::path dir = CaseDir();
  Inputs inputs(dir, true, {{StoredFile::Form::kAsIs, PackMethod::kZlib, Bytes("payload"), "x"}});
  inputs.buildInputs.sourceDateEpoch = kEpoch;
  const std::vector<std::string> before = FolderEntries(dir);
  for (const Row& row : rows) {
    SCOPED_TRACE("name '" + ToUtf8(row.name) + "'");
    inputs.buildInputs.files[0].name = row.name;
    // An empty name stands for the input's own name; ask for it explicitly.
    if (row.name.empty()) inputs.buildInputs.files[0].path = U16(dir / "input0.dat") + u"/";
    const PackResult built = BuildSetup(inputs.buildInputs, U16(dir / "setup.exe"));
    // Restores the plain path, so later rows take their name from `name` again.
    if (row.name.empty()) inputs.buildInputs.files[0].path = U16(dir / "input0.dat");
    if (!row.accepted) {
      EXPECT_EQ(built.error, PackError::kBadInput) << built.message;
      EXPECT_NE(built.message.find("'" + ToUtf8(row.name) + "'"), std::string::npos)
          << built.message;
      // A refused name must leave the folder as it was before the loop, so no partial output or
      // temporary file remains.
      EXPECT_EQ(FolderEntries(dir), before);
      continue;
    }
    ASSERT_TRUE(built.ok()) << built.message;
    pack::VerifyReport report;
    EXPECT_TRUE(pack::VerifySetup(U16(dir / "setup.exe"), nullptr, report).ok());
    // Removed so that the folder listing of the next refused row can still match `before`.
    fs::remove(dir / "setup.exe");
  }
}

// Names are compared without regard to case, so Data.bin and DATA.BIN clash and the message quotes
// the later one. A name the stub itself uses is accepted, with exactly one warning quoting it.
TEST(BuildSetup, RefusesTwoFilesOfOneNameAndWarnsOfTheStubsOwnNames) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir, true,
                {{StoredFile::Form::kAsIs, PackMethod::kZlib, Bytes("one"), "Data.bin"},
                 {StoredFile::Form::kAsIs, PackMethod::kZlib, Bytes("two"), "DATA.BIN"}});
  PackResult built = BuildSetup(inputs.buildInputs, U16(dir / "setup.exe"));
  EXPECT_EQ(built.error, PackError::kBadInput);
  EXPECT_NE(built.message.find("two stored files are named 'DATA.BIN'"), std::string::npos)
      << built.message;

  inputs.buildInputs.files[1].name = u"setupgui.dll";
  built = BuildSetup(inputs.buildInputs, U16(dir / "setup.exe"));
  ASSERT_TRUE(built.ok()) << built.message;
  ASSERT_EQ(built.warnings.size(), 1u);
  EXPECT_NE(built.warnings[0].find("'setupgui.dll'"), std::string::npos) << built.warnings[0];
}

TEST(BuildSetup, FailuresLeaveNoOutputAndNoTemporaryFile) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir, false, {{StoredFile::Form::kText, PackMethod::kZlib, TextBytes(1), "a.ini"}});
  // The zero sits at offset 2, which the text check must name as "byte 0x00 at offset 2".
  WriteFileBytes(dir / "binary.dat", {'a', 'b', 0x00, 'c'});
  // Already carries the KVXSignA marker, so storing it in the text form is refused with a message
  // naming the marker.
  WriteFileBytes(dir / "signed.ini", Bytes("x=1\r\nKVXSignA\r\n"));
  // More than a form keeps in memory, packed.
  WriteFileBytes(dir / "large.dat", TestBytes(5u << 20, kSeed + 40, false));
  fs::create_directory(dir / "folder");
  const std::u16string missing = U16(dir / "missing.exe");
  const fs::path target = dir / "setup.exe";

  struct Row {
    const char* name;
    std::function<void(BuildInputs&, fs::path&)> change;
    PackError error;
    std::string message;  // expected part of the message
  };
  const std::vector<Row> rows = {
      {"missing stub", [&](BuildInputs& s, fs::path&) { s.stubPath = missing; },
       PackError::kReadFailed, "cannot read '" + ToUtf8(missing) + "': No such file or directory"},
      {"missing main program", [&](BuildInputs& s, fs::path&) { s.mainProgramPath = missing; },
       PackError::kReadFailed, "cannot read '" + ToUtf8(missing) + "'"},
      {"missing stored file", [&](BuildInputs& s, fs::path&) { s.files[0].path = missing; },
       PackError::kReadFailed, "cannot read '" + ToUtf8(missing) + "'"},
      {"folder as input",
       [&](BuildInputs& s, fs::path&) { s.mainProgramPath = U16(dir / "folder"); },
       PackError::kReadFailed, "it is a folder"},
      {"binary as text",
       [&](BuildInputs& s, fs::path&) { s.files[0].path = U16(dir / "binary.dat"); },
       PackError::kBadInput, "byte 0x00 at offset 2"},
      {"binary as text, with a package behind it in a temporary file",
       [&](BuildInputs& s, fs::path&) {
         s.files[0].path = U16(dir / "binary.dat");
         StoredFile large;
         large.path = U16(dir / "large.dat");
         s.files.push_back(large);
         // With two threads the large package may be spooled to a temporary file while the text
         // fails; the checks after the build require that file to be gone.
         s.jobs = 2;
       },
       PackError::kBadInput, "byte 0x00 at offset 2"},
      {"signed text as text",
       [&](BuildInputs& s, fs::path&) { s.files[0].path = U16(dir / "signed.ini"); },
       PackError::kBadInput, "KVXSignA"},
      {"setup name beyond Latin-1", [](BuildInputs& s, fs::path&) { s.sfxName = u"\u20ac"; },
       PackError::kBadInput, "setup name"},
      {"command line with a zero",
       [](BuildInputs& s, fs::path&) { s.commandLine = std::u16string(u"a\0b", 3); },
       PackError::kBadInput, "command line"},
      {"time before 1970", [](BuildInputs& s, fs::path&) { s.sourceDateEpoch = -1; },
       PackError::kBadInput, "1970-01-01 .. 2106-02-07"},
      {"time past 32 bits", [](BuildInputs& s, fs::path&) { s.sourceDateEpoch = int64_t{1} << 32; },
       PackError::kBadInput, "4294967296"},
      {"key of slot 3", [](BuildInputs& s, fs::path&) { s.key = &DemoKey(3); }, PackError::kBadKey,
       "slot 3"},
      {"no key", [](BuildInputs& s, fs::path&) { s.key = nullptr; }, PackError::kBadKey, "key"},
      {"output folder missing",
       [&](BuildInputs&, fs::path& out) { out = dir / "nowhere" / "setup.exe"; },
       PackError::kWriteFailed,
       "cannot write '" + (dir / "nowhere" / "setup.exe").u8string() + "'"},
      {"output is a folder", [&](BuildInputs&, fs::path& out) { out = dir / "folder"; },
       PackError::kWriteFailed, "cannot write '" + (dir / "folder").u8string() + "'"},
  };
  // The target holds an old setup so each row can show that a failed build leaves an existing
  // output untouched.
  WriteFileBytes(target, Bytes("the old setup"));
  const std::vector<std::string> before = FolderEntries(dir);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row changes its own copy, so one row's change never carries over to the next.
    BuildInputs buildInputs = inputs.buildInputs;
    fs::path output = target;
    row.change(buildInputs, output);
    const PackResult built = BuildSetup(buildInputs, U16(output));
    EXPECT_EQ(built.error, row.error) << built.message;
    EXPECT_NE(built.message.find(row.message), std::string::npos) << built.message;
    // Every message must fit on one line.
    EXPECT_EQ(built.message.find('\n'), std::string::npos);
    EXPECT_EQ(FolderEntries(dir), before);
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    EXPECT_TRUE(ReadText(target) == "the old setup");
  }
}

// An input that grows after the build planned it is refused, as one that
// shrinks: what was read is no whole version of it. The stub grows as the
// build starts on it (the progress names it before a byte is read).
TEST(BuildSetup, RefusesAnInputThatGrowsWhileRead) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir, false, {});
  const fs::path output = dir / "setup.exe";
  bool grown = false;
  // Appends to the stub once, on the first report naming stub.bin and before any byte is read; the
  // build must notice that the file no longer has the planned size and fail with no output.
  const pack::ProgressFn grow = [&](const pack::Progress& progress) {
    if (grown || progress.item != u"stub.bin") return;
    std::ofstream(dir / "stub.bin", std::ios::app | std::ios::binary) << "more";
    grown = true;
  };
  const PackResult built = BuildSetup(inputs.buildInputs, U16(output), grow);
  ASSERT_TRUE(grown);
  EXPECT_EQ(built.error, PackError::kReadFailed) << Describe(built);
  EXPECT_NE(built.message.find("'" + (dir / "stub.bin").u8string() +
                               "': the file changed while it was read (it grew)"),
            std::string::npos)
      << Describe(built);
  EXPECT_FALSE(fs::exists(output));
}

TEST(BuildSetup, AForeignKeyMustBeAllowedAndOnlyAGivenKeyTableAcceptsIt) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir, false,
                {{StoredFile::Form::kPackage, PackMethod::kZlib, Bytes("payload"), "p.pkg"}});
  // The foreign key belongs to none of this build's slots, so it is refused unless allowForeignKey
  // is set. With it set the build succeeds with one warning, which mentions that the stub will
  // refuse the setup.
  inputs.buildInputs.key = &ForeignKey();
  const fs::path output = dir / "setup.exe";
  PackResult built = BuildSetup(inputs.buildInputs, U16(output));
  EXPECT_EQ(built.error, PackError::kForeignKey) << built.message;
  EXPECT_NE(built.message.find("none of this build's key slots"), std::string::npos)
      << built.message;
  EXPECT_FALSE(fs::exists(output));

  inputs.buildInputs.allowForeignKey = true;
  built = BuildSetup(inputs.buildInputs, U16(output));
  ASSERT_TRUE(built.ok()) << built.message;
  ASSERT_EQ(built.warnings.size(), 1u);
  EXPECT_NE(built.warnings[0].find("will refuse"), std::string::npos) << built.warnings[0];

  // This build's stub refuses it; a table with the key in a raw slot takes
  // it, one with the key in slot 3 does not.
  CSfxArchive archive;
  // Neither this build's stub nor VerifySetup with no table accepts the foreign signature.
  EXPECT_EQ(archive.Open(U16(output).c_str()), kErrorFileInvalid);
  pack::VerifyReport report;
  PackResult verified = pack::VerifySetup(U16(output), nullptr, report);
  EXPECT_EQ(verified.error, PackError::kRefused) << verified.message;
  // A public key table with the foreign key in a single slot accepts the setup and reports that
  // slot, except slot 3, which is refused just as BuildSetup refuses a slot-3 key.
  for (uint32_t slot = 0; slot < kKeySlotCount; ++slot) {
    SCOPED_TRACE("the key in slot " + std::to_string(slot));
    std::vector<std::u16string> paths(kKeySlotCount);
    paths[slot] = U16(ForeignKeyPath(false));
    pack::KeyTable table;
    ASSERT_TRUE(pack::ReadPublicKeyTable(paths, table).ok());
    verified = pack::VerifySetup(U16(output), &table, report);
    if (slot == 3) {
      EXPECT_EQ(verified.error, PackError::kRefused) << verified.message;
    } else {
      EXPECT_TRUE(verified.ok()) << verified.message;
      EXPECT_EQ(report.keySlot, static_cast<int>(slot));
    }
  }

  // The text digest form signs nothing the stub checks with a key.
  inputs.buildInputs.allowForeignKey = false;
  // In the text digest form no key is checked, so the foreign key draws neither a refusal nor a
  // warning.
  inputs.buildInputs.textDigest = true;
  built = BuildSetup(inputs.buildInputs, U16(output));
  ASSERT_TRUE(built.ok()) << built.message;
  EXPECT_TRUE(built.warnings.empty());
  EXPECT_TRUE(pack::VerifySetup(U16(output), nullptr, report).ok());
}

TEST(BuildSetup, TimesComeFromTheInputsAndMustFitThirtyTwoBits) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir, true, {{StoredFile::Form::kAsIs, PackMethod::kZlib, Bytes("x"), "x.bin"}});
  // 0xFFFFFFFF is the latest time a stored file may carry, and it reads back unchanged.
  SetWriteTime(dir / "input0.dat", 0xFFFFFFFFll);
  ASSERT_TRUE(BuildSetup(inputs.buildInputs, U16(dir / "late.exe")).ok());
  CSfxArchive archive;
  ASSERT_EQ(archive.Open(U16(dir / "late.exe").c_str()), 0u);
  EXPECT_EQ(archive.directory.files.at(0).time, 0xFFFFFFFFll);
  EXPECT_EQ(pack::UtcTimeText(0xFFFFFFFFll), "2106-02-07 06:28:15");

  // One second later no longer fits in 32 bits; the refusal names the input file.
  SetWriteTime(dir / "input0.dat", 0x100000000ll);
  PackResult built = BuildSetup(inputs.buildInputs, U16(dir / "later.exe"));
  EXPECT_EQ(built.error, PackError::kBadInput) << built.message;
  EXPECT_NE(built.message.find("input0.dat"), std::string::npos) << built.message;
  // A fixed time replaces an input's time that does not fit.
  inputs.buildInputs.sourceDateEpoch = 0;
  EXPECT_TRUE(BuildSetup(inputs.buildInputs, U16(dir / "fixed.exe")).ok());
  EXPECT_FALSE(fs::exists(dir / "later.exe"));
}

TEST(BuildSetup, ThePartThatTakesTheSetupPastItsLimitIsNamed) {
  SCOPED_TRACE(kSeedNote);
  const fs::path dir = CaseDir();
  Inputs inputs(
      dir, false,
      {{StoredFile::Form::kAsIs, PackMethod::kZlib, TestBytes(30000, kSeed + 20, false), "a.bin"},
       {StoredFile::Form::kPackage, PackMethod::kLzma, TestBytes(50000, kSeed + 21, true), "b.pkg"},
       {StoredFile::Form::kText, PackMethod::kZlib, TextBytes(kSeed + 22), "c.ini"}});
  inputs.buildInputs.sourceDateEpoch = kEpoch;
  const fs::path output = dir / "setup.exe";
  ASSERT_TRUE(BuildSetup(inputs.buildInputs, U16(output)).ok());
  // The unlimited build's size and layout give the exact end of each part, from which the limits
  // below are derived.
  const uint64_t fullSize = fs::file_size(output);
  CSfxArchive archive;
  ASSERT_EQ(archive.Open(U16(output).c_str()), 0u);
  const SfxDirectory layout = archive.directory;
  archive.CloseModuleFile();
  fs::remove(output);

  // Each row's limit is one byte short of the end of its part.
  const auto end = [&](size_t i) {
    return uint64_t{layout.files[i].offset} + layout.files[i].length;
  };
  struct Row {
    const char* name;
    uint64_t limit;
    std::string named;
  };
  // Each limit is one byte short of a part's end, so that part is the first to cross it. The
  // message must name it between ": " and " (" and mention 4 GiB. A package counts by its packed
  // size.
  const std::vector<Row> rows = {
      {"the stub", inputs.stub.size() - 1,
       "the stub '" + ToUtf8(inputs.buildInputs.stubPath) + "'"},
      {"the stub's block", inputs.stub.size() + kRawSignatureBlockSize - 1,
       "the stub's signature block"},
      {"a file as it is", end(0) - 1, "'" + ToUtf8(inputs.buildInputs.files[0].path) + "'"},
      {"a package, by its packed size", end(1) - 1,
       "'" + ToUtf8(inputs.buildInputs.files[1].path) + "'"},
      {"a text", end(2) - 1, "'" + ToUtf8(inputs.buildInputs.files[2].path) + "'"},
      {"the main program", uint64_t{layout.mainProgramOffset} + layout.mainProgramLength - 1,
       "'" + ToUtf8(inputs.buildInputs.mainProgramPath) + "'"},
      {"the directory", fullSize - kRawSignatureBlockSize - kTrailerSize - 1, "its directory"},
      {"the last block", fullSize - 1, "its trailer and last block"},
  };
  const std::vector<std::string> before = FolderEntries(dir);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BuildInputs limited = inputs.buildInputs;
    limited.sizeLimit = row.limit;
    const PackResult built = BuildSetup(limited, U16(output));
    EXPECT_EQ(built.error, PackError::kTooLarge) << built.message;
    EXPECT_NE(built.message.find(": " + row.named + " ("), std::string::npos) << built.message;
    EXPECT_NE(built.message.find("4 GiB"), std::string::npos) << built.message;
    EXPECT_EQ(FolderEntries(dir), before);
  }
  // At its exact size the setup fits.
  inputs.buildInputs.sizeLimit = fullSize;
  EXPECT_TRUE(BuildSetup(inputs.buildInputs, U16(output)).ok());
}

// Checks a build's reports as the command line's bar takes them: bytes
// that never go back and end at the total, every input named while it is
// worked on, in the setup's order, and bytes that move while one large
// file is packed.
TEST(BuildSetup, ProgressMovesInsideLargeFilesAndNamesTheFileWorkedOn) {
  SCOPED_TRACE(kSeedNote);
  const fs::path dir = CaseDir();
  // LZMA packs pseudo-random bytes at a few MB/s on any machine: packing
  // 4 MiB takes well over the tenth of a second between reports.
  Inputs inputs(
      dir, false,
      {{StoredFile::Form::kPackage, PackMethod::kZlib, TestBytes(3000, kSeed + 30, true), "a.pkg"},
       {StoredFile::Form::kPackage, PackMethod::kLzma, TestBytes(4u << 20, kSeed + 31, false),
        "big.pkg"},
       {StoredFile::Form::kAsIs, PackMethod::kZlib, TestBytes((2u << 20) + 1, kSeed + 32, false),
        "c.bin"},
       {StoredFile::Form::kText, PackMethod::kZlib, TextBytes(kSeed + 33), "d.ini"}});
  // The total counts the bytes of every input read: stub, stored files and main program. The
  // directory, the trailer and the signature blocks are not counted.
  uint64_t total = inputs.stub.size() + inputs.main.size();
  for (const Stored& file : inputs.stored) total += file.bytes.size();
  // The stored files by their stored names, the stub and the main program
  // by their files' names.
  std::vector<std::u16string> order = {pack::FileNameOf(inputs.buildInputs.stubPath)};
  for (const StoredFile& file : inputs.buildInputs.files)
    order.push_back(file.name.empty() ? pack::FileNameOf(file.path) : file.name);
  order.push_back(pack::FileNameOf(inputs.buildInputs.mainProgramPath));

  for (unsigned jobs : {1u, 2u}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    inputs.buildInputs.jobs = jobs;
    struct Report {
      uint64_t done, total;
      std::u16string item;
      size_t more;
    };
    std::vector<Report> reports;
    const PackResult built =
        BuildSetup(inputs.buildInputs, U16(dir / "setup.exe"), [&](const pack::Progress& p) {
          reports.push_back({p.done, p.total, std::u16string(p.item), p.more});
        });
    ASSERT_TRUE(built.ok()) << Describe(built);
    ASSERT_FALSE(reports.empty());
    for (size_t i = 0; i < reports.size(); ++i) {
      SCOPED_TRACE("report " + std::to_string(i));
      EXPECT_EQ(reports[i].total, total);
      EXPECT_LE(reports[i].done, total);
      if (i > 0) {
        EXPECT_GE(reports[i].done, reports[i - 1].done);
      }
      if (jobs == 1) {
        EXPECT_LE(reports[i].more, 1u);  // the writer's file and the packer's
      }
    }
    // The last report has done equal to the total and names no file.
    EXPECT_EQ(reports.back().done, total);
    EXPECT_TRUE(reports.back().item.empty());

    // The files named, each run of one name counted once: the inputs in
    // the setup's order.
    std::vector<std::u16string> named;
    for (const Report& report : reports) {
      if (!report.item.empty() && (named.empty() || named.back() != report.item))
        named.push_back(report.item);
    }
    EXPECT_EQ(named, order);

    // While the large package is packed, its name stays and the bytes move.
    std::vector<uint64_t> during;
    for (const Report& report : reports) {
      // order[2] is big.pkg: index 0 is the stub and index 1 is a.pkg.
      if (report.item == order[2]) during.push_back(report.done);
    }
    ASSERT_FALSE(during.empty());
    // At least three different byte counts while big.pkg is named show that progress moves inside
    // one file, not only between files.
    EXPECT_GE(std::set<uint64_t>(during.begin(), during.end()).size(), 3u);
  }
}

// Feeding each text in pieces of 1 to 8 bytes must give the same problem text as CheckText on the
// whole. That covers a marker split across pieces, a marker cut off at the end, and
// "KVXSignKVXSignA", where a partial match must start over inside itself.
TEST(TextChecker, PiecesSayWhatTheWholeTextSays) {
  const std::vector<std::string> texts = {
      "",
      "plain\r\n\ttext",
      "KVXSignA",
      "before KVXSignA after",
      "KVXSign",
      "text with a \x01 in it",
      "KVXSignA then \x7F",
      std::string("zero \0 byte", 11),
      "high \xE9 byte, then KVXSignA",
      "almost KVXSignKVXSignA",
  };
  for (const std::string& text : texts) {
    const std::vector<uint8_t> bytes = Bytes(text);
    const std::string whole = pack::CheckText(bytes.data(), bytes.size());
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, size_t{8}}) {
      SCOPED_TRACE("'" + text + "' in pieces of " + std::to_string(piece));
      pack::TextChecker checker;
      for (size_t at = 0; at < bytes.size(); at += piece)
        checker.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
      EXPECT_EQ(checker.Problem(), whole);
    }
  }
  // Offsets count from 0, so the third byte is at offset 2.
  const std::vector<uint8_t> late = Bytes("ok\x02");
  EXPECT_NE(pack::CheckText(late.data(), late.size()).find("byte 0x02 at offset 2"),
            std::string::npos);
}

TEST(BuildSetup, RefusesInputsOfFourGiB) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a sparse file; natively only";
#endif
  const fs::path dir = CaseDir();
  Inputs inputs(dir, true, {});
  // 2^32 bytes is one byte past what a setup can hold, so the main program alone is refused before
  // any output exists.
  fs::resize_file(dir / "main.exe", uint64_t{1} << 32);  // sparse: no disk space taken
  const PackResult built = BuildSetup(inputs.buildInputs, U16(dir / "setup.exe"));
  // Shrunk back at once, so the sparse file does not linger in the test folder.
  fs::resize_file(dir / "main.exe", 0);
  EXPECT_EQ(built.error, PackError::kTooLarge) << built.message;
  EXPECT_NE(built.message.find("4 GiB"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "setup.exe"));
}

TEST(BuildSetup, WarnsOfAMainProgramTheStubMayNotHaveTheMemoryToUnpack) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a sparse file; natively only";
#endif
  const fs::path dir = CaseDir();
  Inputs inputs(dir, true, {});
  // 1 GiB of zeros, sparse: packed small, but with its package the stub
  // holds more than 1 GiB at once.
  fs::resize_file(dir / "main.exe", uint64_t{1} << 30);
  const PackResult built = BuildSetup(inputs.buildInputs, U16(dir / "setup.exe"));
  fs::resize_file(dir / "main.exe", 0);
  ASSERT_TRUE(built.ok()) << built.message;
  ASSERT_EQ(built.warnings.size(), 1u);
  EXPECT_NE(built.warnings[0].find("main program '" + ToUtf8(inputs.buildInputs.mainProgramPath) +
                                   "' whole in its memory"),
            std::string::npos)
      << built.warnings[0];
  EXPECT_NE(built.warnings[0].find("1073741824 unpacked"), std::string::npos) << built.warnings[0];

  // A smaller one draws no warning.
  fs::resize_file(dir / "main.exe", 1000000);
  const PackResult small = BuildSetup(inputs.buildInputs, U16(dir / "setup.exe"));
  ASSERT_TRUE(small.ok()) << small.message;
  EXPECT_TRUE(small.warnings.empty());
}

// Writes go to a temporary file beside the target. Going past the limit fails, sets overLimit and
// mentions 4 GiB: 8 bytes fit a limit of 10, and 3 more would make 11. Destroying the file
// uncommitted removes the temporary file and keeps the old target. After Commit the target holds
// the new bytes and no temporary file remains.
TEST(OutputFile, AppearsOnlyWhenCommittedAndStopsBelowItsLimit) {
  const fs::path dir = CaseDir();
  const fs::path target = dir / "out.bin";
  WriteFileBytes(target, Bytes("old"));
  std::string why;
  {
    pack::OutputFile out;
    ASSERT_TRUE(out.Open(U16(target), why)) << why;
    out.set_limit(10);
    EXPECT_TRUE(out.Write("12345678", 8, why)) << why;
    EXPECT_FALSE(out.Write("abc", 3, why));
    EXPECT_TRUE(out.overLimit());
    EXPECT_NE(why.find("4 GiB"), std::string::npos) << why;
    EXPECT_EQ(FolderEntries(dir).size(), 2u);  // the target and the temporary file
  }
  EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(ReadText(target), "old");
  {
    pack::OutputFile out;
    ASSERT_TRUE(out.Open(U16(target), why)) << why;
    EXPECT_TRUE(out.Write("new", 3, why)) << why;
    EXPECT_EQ(ReadText(target), "old");
    ASSERT_TRUE(out.Commit(why)) << why;
  }
  EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(ReadText(target), "new");
}

TEST(BuildSetup, StubImageDecidesWhetherABlockIsAppended) {
  // A stub shorter than a block, and one whose last bytes only look like a
  // block's magic, both get their own block.
  const fs::path dir = CaseDir();
  for (size_t size : {size_t{0}, size_t{20}, size_t{500}}) {
    SCOPED_TRACE("stub of " + std::to_string(size) + " bytes");
    Inputs inputs(dir, false, {});
    std::vector<uint8_t> stub = TestBytes(size, kSeed, false);
    // Makes the stub's last 8 bytes resemble a block's magic, which the builder must not take for
    // a real block.
    if (size >= 8) std::memcpy(stub.data() + size - 8, "KVXSignd", 8);
    WriteFileBytes(dir / "stub.bin", stub);
    ASSERT_TRUE(BuildSetup(inputs.buildInputs, U16(dir / "setup.exe")).ok());
    const std::vector<uint8_t> setup = ReadFileBytes(dir / "setup.exe");
    // The checks expect an appended block exactly when the stub is shorter than
    // kRawSignatureBlockSize. Either way the stub's own bytes come first and unchanged.
    const bool keptAsIs = size >= kRawSignatureBlockSize;
    CSfxArchive archive;
    ASSERT_EQ(archive.Open(U16(dir / "setup.exe").c_str()), 0u);
    EXPECT_EQ(archive.directory.mainProgramOffset, size + (keptAsIs ? 0 : kRawSignatureBlockSize));
    EXPECT_TRUE(SameBytes(Slice(setup, 0, size), stub));
  }
}

}  // namespace
}  // namespace sfx::test
