// Setups with both signatures: the code-signing flow of the packaging tool
// with stand-in signers (the real code-signing tool is exercised end to end
// under Wine), the alignment of the certificate table the stub's search
// allows, and setups code-signed the wrong way round.
#include <gtest/gtest.h>

#include <cstring>

#include "common/little_endian.h"
#include "common/u16.h"
#include "pack_test_util.h"
#include "sfxpack/code_signing.h"
#include "sfxpack/pe_image.h"
#include "sfxpack/setup_builder.h"
#include "sfxpack/setup_reader.h"
#include "support/test_support.h"

namespace sfx::test {
namespace {

using pack::CodeSignatureInfo;
using pack::PackError;
using pack::PackResult;
namespace fs = std::filesystem;

constexpr uint32_t kSeed = 4711;
constexpr uint32_t kPeAt = 0x40;
constexpr uint32_t kChecksumAt = kPeAt + 24 + 64;
constexpr uint32_t kEntryAt = kPeAt + 24 + 128;

// A stand-in stub with the header fields a PE32 program has up to its data
// directories, a nonzero checksum, and pseudo-random bytes behind.
std::vector<uint8_t> PeStub(size_t size) {
  std::vector<uint8_t> bytes = TestBytes(size, kSeed, false);
  std::memset(bytes.data(), 0, kPeAt + 24 + 224);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  PutUInt32(bytes.data() + 0x3C, kPeAt);
  std::memcpy(bytes.data() + kPeAt, "PE\0\0", 4);
  bytes[kPeAt + 4] = 0x4C;  // i386
  bytes[kPeAt + 5] = 0x01;
  bytes[kPeAt + 20] = 224;   // optional header size
  bytes[kPeAt + 24] = 0x0B;  // PE32
  bytes[kPeAt + 25] = 0x01;
  PutUInt32(bytes.data() + kChecksumAt, 0x12345);
  PutUInt32(bytes.data() + kPeAt + 24 + 92, 16);
  return bytes;
}

// A signature as a signing service hands it back: one DER value.
std::vector<uint8_t> FakeDer(size_t contentSize) {
  std::vector<uint8_t> der = {0x30, 0x82, static_cast<uint8_t>(contentSize >> 8),
                              static_cast<uint8_t>(contentSize)};
  const std::vector<uint8_t> content = TestBytes(contentSize, kSeed + 1, false);
  der.insert(der.end(), content.begin(), content.end());
  return der;
}

// A certificate table as code-signing tools append it.
std::vector<uint8_t> TableOf(const std::vector<uint8_t>& der) {
  std::vector<uint8_t> table(8);
  const uint32_t length =
      static_cast<uint32_t>(8 + der.size() + pack::CertificatePadding(der.size()));
  PutUInt32(table.data(), length);
  table[5] = 0x02;
  table[6] = 0x02;
  table.insert(table.end(), der.begin(), der.end());
  table.resize(length, 0);
  return table;
}

// What a code-signing tool does to a program: align it, append the table,
// set the entry and the checksum.
std::vector<uint8_t> CodeSignedByATool(std::vector<uint8_t> bytes,
                                       const std::vector<uint8_t>& table) {
  bytes.resize(bytes.size() + pack::CertificatePadding(bytes.size()), 0);
  PutUInt32(bytes.data() + kEntryAt, static_cast<uint32_t>(bytes.size()));
  PutUInt32(bytes.data() + kEntryAt + 4, static_cast<uint32_t>(table.size()));
  PutUInt32(bytes.data() + kChecksumAt, 0xC0FFEE);
  bytes.insert(bytes.end(), table.begin(), table.end());
  return bytes;
}

struct BuiltSetup {
  fs::path dir = CaseDir();
  fs::path path = dir / "setup.exe";

  // A setup whose raw block ends `extra` bytes later than with `extra` 0,
  // so that each residue modulo 8 can be had.
  explicit BuiltSetup(size_t extra = 0) {
    WriteFileBytes(dir / "stub.exe", PeStub(4096));
    WriteFileBytes(dir / "main.exe", TestBytes(3000, kSeed + 2, true));
    WriteFileBytes(dir / "raw.dat", TestBytes(100 + extra, kSeed + 3, false));
    pack::BuildInputs inputs;
    inputs.stubPath = U16(dir / "stub.exe");
    inputs.mainProgramPath = U16(dir / "main.exe");
    inputs.files = {
        {U16(dir / "raw.dat"), u"raw.dat", pack::StoredFile::Form::kAsIs, PackMethod::kZlib}};
    inputs.key = &DemoKey(1);
    inputs.sourceDateEpoch = 1700000000;
    const PackResult built = pack::BuildSetup(inputs, U16(path));
    EXPECT_TRUE(built.ok()) << built.message;
  }

  PackResult CodeSign(const pack::CodeSigner& signer, pack::CodeSignReport& report,
                      uint32_t tableSize = 0) {
    pack::CodeSignInputs inputs;
    inputs.setupPath = U16(path);
    inputs.key = &DemoKey(1);
    inputs.signer = signer;
    inputs.tableSize = tableSize;
    return pack::CodeSignSetup(inputs, report);
  }

  PackResult Verify(pack::VerifyReport& report) const {
    return pack::VerifySetup(U16(path), nullptr, report);
  }
};

// Signers as the hook may behave: a detached signature, or the program
// with a table appended as a code-signing tool writes it.
pack::CodeSigner DetachedSigner(size_t contentSize, int* runs = nullptr) {
  return [contentSize, runs](const std::u16string&, const std::u16string& out) {
    if (runs != nullptr) ++*runs;
    WriteFileBytes(fs::path(ToUtf8(out)), FakeDer(contentSize));
    return PackResult{};
  };
}
pack::CodeSigner ToolSigner(size_t contentSize) {
  return [contentSize](const std::u16string& in, const std::u16string& out) {
    WriteFileBytes(fs::path(ToUtf8(out)), CodeSignedByATool(ReadFileBytes(fs::path(ToUtf8(in))),
                                                            TableOf(FakeDer(contentSize))));
    return PackResult{};
  };
}

TEST(CodeSigning, TheTableFollowsTheRawBlockWithEveryAlignmentAndBothVerify) {
  for (size_t extra = 0; extra < 8; ++extra) {
    SCOPED_TRACE("stored file " + std::to_string(100 + extra) + " bytes");
    BuiltSetup setup(extra);
    const auto before = ReadFileBytes(setup.path);
    pack::CodeSignReport report;
    const PackResult signedSetup = setup.CodeSign(ToolSigner(1490), report);
    ASSERT_TRUE(signedSetup.ok()) << signedSetup.message;
    EXPECT_EQ(report.signerRuns, 2);
    EXPECT_EQ(report.tableSize, 1504u);

    const auto after = ReadFileBytes(setup.path);
    const uint32_t signedLength = static_cast<uint32_t>(before.size() - kRawSignatureBlockSize);
    EXPECT_EQ(report.padding, pack::CertificatePadding(before.size()));
    EXPECT_EQ(report.tableOffset, before.size() + report.padding);
    EXPECT_EQ(after.size(), report.tableOffset + report.tableSize);
    EXPECT_EQ(Le32(after, kEntryAt), report.tableOffset);
    EXPECT_EQ(Le32(after, kEntryAt + 4), report.tableSize);
    EXPECT_EQ(Le32(after, kChecksumAt), 0u);
    // Only the header fields and the raw block changed in front of the table.
    auto masked = after;
    std::memcpy(masked.data() + kChecksumAt, before.data() + kChecksumAt, 4);
    std::memcpy(masked.data() + kEntryAt, before.data() + kEntryAt, 8);
    EXPECT_TRUE(SameBytes(Slice(masked, 0, signedLength), Slice(before, 0, signedLength)));
    EXPECT_TRUE(SameBytes(Slice(after, before.size(), report.padding),
                          std::vector<uint8_t>(report.padding, 0)));

    // The stub's own search and check on the file.
    const BlockCheck check = CheckBlock(setup.dir, "check.exe", after);
    EXPECT_EQ(check.found, 0u);
    EXPECT_EQ(check.signedLength, signedLength);
    EXPECT_EQ(check.verified, 0u);
    pack::VerifyReport verified;
    const PackResult result = setup.Verify(verified);
    EXPECT_TRUE(result.ok()) << result.message;
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_TRUE(verified.codeSignature.present && verified.codeSignature.endsFile &&
                verified.codeSignature.wellFormed);
    EXPECT_EQ(verified.codeSignature.rawBlock, CodeSignatureInfo::RawBlock::kBeforeTable);
    EXPECT_EQ(verified.codeSignature.padding, report.padding);
  }
}

TEST(CodeSigning, EightZeroBytesInFrontOfTheTableHideTheRawBlock) {
  // A setup laid out correctly except for the gap: its header names the
  // table and its raw signature covers that header, yet the stub steps back
  // over at most 7 zero bytes.
  BuiltSetup setup;
  pack::CodeSignReport report;
  ASSERT_TRUE(setup.CodeSign(DetachedSigner(1490), report).ok());
  const auto good = ReadFileBytes(setup.path);
  for (uint32_t gap : {7u, 8u}) {
    SCOPED_TRACE("zero bytes " + std::to_string(gap));
    const uint32_t signedLength = report.tableOffset - report.padding - kRawSignatureBlockSize;
    std::vector<uint8_t> bytes = Slice(good, 0, signedLength);
    PutUInt32(bytes.data() + kEntryAt, signedLength + kRawSignatureBlockSize + gap);
    std::vector<uint8_t> block;
    ASSERT_TRUE(
        SignBuffer(SignatureKind::RawSignature, &DemoKey(1), bytes.data(), bytes.size(), block)
            .ok());
    bytes.insert(bytes.end(), block.begin(), block.end());
    bytes.resize(bytes.size() + gap, 0);
    const auto table = Slice(good, report.tableOffset, report.tableSize);
    bytes.insert(bytes.end(), table.begin(), table.end());
    WriteFileBytes(setup.path, bytes);

    pack::VerifyReport verified;
    const PackResult result = setup.Verify(verified);
    if (gap == 7) {
      EXPECT_TRUE(result.ok()) << result.message;
      EXPECT_EQ(verified.codeSignature.padding, 7u);
    } else {
      EXPECT_EQ(result.error, PackError::kRefused);
      EXPECT_EQ(result.code, kErrorFileInvalid);
      EXPECT_NE(result.message.find(
                    "code signature hides the raw signature block from the stub: its raw signature "
                    "block stands 8 zero bytes in front of the certificate table"),
                std::string::npos)
          << result.message;
      EXPECT_EQ(CheckBlock(setup.dir, "check.exe", bytes).found, ERROR_SFX_SIGNATURE);
    }
  }
}

TEST(CodeSigning, CodeSignedAfterTheRawSignatureIsRefusedWithWhy) {
  BuiltSetup setup;
  WriteFileBytes(setup.path, CodeSignedByATool(ReadFileBytes(setup.path), TableOf(FakeDer(1490))));
  pack::VerifyReport verified;
  const PackResult result = setup.Verify(verified);
  EXPECT_EQ(result.error, PackError::kRefused);
  EXPECT_NE(result.message.find(
                "adding it after the raw signature was made rewrote the PE header's checksum and "
                "certificate-table entry"),
            std::string::npos)
      << result.message;
  EXPECT_EQ(verified.codeSignature.rawBlock, CodeSignatureInfo::RawBlock::kBeforeTable);
  // The tool refuses to sign it over: the raw signature no longer holds.
  pack::CodeSignReport report;
  EXPECT_EQ(setup.CodeSign(DetachedSigner(1490), report).error, PackError::kRefused);
}

TEST(CodeSigning, StubCodeSignedBeforeTheBuildIsReportedAndRefusedForCodeSigning) {
  BuiltSetup setup;
  // A stub that carried a code signature before the archive was appended.
  WriteFileBytes(setup.dir / "stub.exe", CodeSignedByATool(PeStub(4096), TableOf(FakeDer(1490))));
  pack::BuildInputs inputs;
  inputs.stubPath = U16(setup.dir / "stub.exe");
  inputs.mainProgramPath = U16(setup.dir / "main.exe");
  inputs.key = &DemoKey(1);
  ASSERT_TRUE(pack::BuildSetup(inputs, U16(setup.path)).ok());
  pack::VerifyReport verified;
  const PackResult result = setup.Verify(verified);
  EXPECT_TRUE(result.ok()) << result.message;  // the stub runs it
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_NE(result.warnings[0].find("does not end the file"), std::string::npos);
  EXPECT_EQ(verified.codeSignature.rawBlock, CodeSignatureInfo::RawBlock::kAtEnd);
  pack::CodeSignReport report;
  const PackResult signedSetup = setup.CodeSign(DetachedSigner(1490), report);
  EXPECT_EQ(signedSetup.error, PackError::kRefused);
  EXPECT_NE(signedSetup.message.find("build it from an unsigned stub"), std::string::npos)
      << signedSetup.message;
}

TEST(CodeSigning, SignerRunsAndSignerFaults) {
  // A right size hint: one run. A signature that grows every time: refused
  // after three. A signer that changes a covered byte, or leaves no result.
  {
    BuiltSetup setup;
    int runs = 0;
    pack::CodeSignReport report;
    ASSERT_TRUE(setup.CodeSign(DetachedSigner(1490, &runs), report, 1504).ok());
    EXPECT_EQ(runs, 1);
    // Signing anew replaces the table, and the setup still passes.
    ASSERT_TRUE(setup.CodeSign(DetachedSigner(2000), report).ok());
    EXPECT_EQ(report.tableSize, 2016u);  // 8 + 2004, aligned
    pack::VerifyReport verified;
    EXPECT_TRUE(setup.Verify(verified).ok());
  }
  struct Row {
    const char* name;
    pack::CodeSigner signer;
    const char* message;
  };
  int grow = 1000;
  const Row rows[] = {
      {"growing",
       [&](const std::u16string&, const std::u16string& out) {
         WriteFileBytes(fs::path(ToUtf8(out)), FakeDer(grow += 8));
         return PackResult{};
       },
       "changed size on every run"},
      {"tampering",
       [](const std::u16string& in, const std::u16string& out) {
         auto bytes = ReadFileBytes(fs::path(ToUtf8(in)));
         bytes[300] ^= 1;
         WriteFileBytes(fs::path(ToUtf8(out)), CodeSignedByATool(bytes, TableOf(FakeDer(100))));
         return PackResult{};
       },
       "differs from the one it was given at offset 300"},
      {"nothing", [](const std::u16string&, const std::u16string&) { return PackResult{}; },
       "left no signed file"},
      {"garbage",
       [](const std::u16string&, const std::u16string& out) {
         WriteFileBytes(fs::path(ToUtf8(out)), TestBytes(500, 1, false));
         return PackResult{};
       },
       "neither"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BuiltSetup setup;
    const auto before = ReadFileBytes(setup.path);
    pack::CodeSignReport report;
    const PackResult result = setup.CodeSign(row.signer, report);
    EXPECT_EQ(result.error, PackError::kSignerFailed);
    EXPECT_NE(result.message.find(row.message), std::string::npos) << result.message;
    EXPECT_TRUE(SameBytes(ReadFileBytes(setup.path), before));
    EXPECT_EQ(FolderEntries(setup.dir),
              (std::vector<std::string>{"main.exe", "raw.dat", "setup.exe", "stub.exe"}));
  }
}

}  // namespace
}  // namespace sfx::test
