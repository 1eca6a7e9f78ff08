// Signing through a key signer command, as a key kept in a token or a
// signing service signs: OpenSSL's command line stands in for the token.
// What it signs verifies as what the key file signs, and whatever goes
// wrong with the signer writes nothing (native build: the commands run
// through /bin/sh).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "archive/sfx_archive.h"
#include "archive/sfx_format.h"
#include "common/u16.h"
#include "pack_test_util.h"
#include "sfxpack/external_signer.h"
#include "sfxpack/setup_builder.h"
#include "sfxpack/setup_reader.h"
#include "signature/range_digest.h"
#include "signature/verify.h"
#include "support/test_support.h"

namespace sfx::test {
namespace {

namespace fs = std::filesystem;
using pack::BuildInputs;
using pack::StoredFile;

constexpr uint32_t kSeed = 2126;
const std::string kSeedNote = "pseudo-random inputs from seed " + std::to_string(kSeed);

// Wraps text in single quotes for /bin/sh and writes each quote inside as '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s' and the shell expands nothing inside.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// u8string hands non-ASCII path names to the shell as UTF-8.
std::string Q(const fs::path& path) { return ShellQuote(path.u8string()); }

// The test setup must provide these variables. A missing one is a nonfatal failure, and the name
// itself comes back so that the command built from it fails visibly instead of a string being
// built from a null pointer.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  EXPECT_NE(value, nullptr) << name << " is not set";
  return value != nullptr ? value : name;
}

// The signer as a vendor would write it: OpenSSL signs the digest file with
// the private key of `slot` (which the token would hold) and writes DER.
// `rawForm` turns the DER into 40 bytes of r and s. Each run notes itself in
// <dir>/runs.log and fails (exit 9) when another run is under way; `then`
// runs behind the signing.
std::string OpenSslSigner(const fs::path& dir, const fs::path& privateKey, bool rawForm = false,
                          const std::string& then = "true") {
  // The command reads its input from the file that SFXPACK_DIGEST names and asks for MD5 as the
  // digest option.
  const std::string sign = ShellQuote(Environment("SFX_OPENSSL")) + " pkeyutl -sign -inkey " +
                           Q(privateKey) + " -pkeyopt digest:md5 -in \"$SFXPACK_DIGEST\"";
  // Turns DER into r and s by assuming a short-form sequence: byte 3 is r's length n, r is bytes 4
  // to 4+n, and s starts at 6+n behind its own two header bytes. Each value is read as a
  // big-endian integer and written as exactly 20 bytes, which drops a leading zero or pads a short
  // value.
  const std::string toRaw =
      " | " + ShellQuote(Environment("SFX_PYTHON3")) +
      " -c 'import sys; d = sys.stdin.buffer.read(); n = d[3]; "
      "sys.stdout.buffer.write(b\"\".join(int.from_bytes(v, \"big\").to_bytes(20, \"big\") "
      "for v in (d[4:4 + n], d[6 + n:])))'";
  // The lock is a directory because mkdir either creates it or fails in one step, so two runs
  // started together cannot both go on; the second exits 9, and the build that started it fails.
  const fs::path lock = dir / "signer.lock";
  // status keeps the exit code of the signing chain, so the lock is removed after success and
  // after failure before the script exits with that code.
  return "mkdir " + Q(lock) + " || exit 9; echo run >> " + Q(dir / "runs.log") + "; " + sign +
         (rawForm ? toRaw + " > \"$SFXPACK_SIGNATURE\"" : " -out \"$SFXPACK_SIGNATURE\"") + " && " +
         then + "; status=$?; rmdir " + Q(lock) + "; exit $status";
}

// Each run appends one line to runs.log, so the line count is the run count; no log means no run.
size_t SignerRuns(const fs::path& dir) {
  const std::string log = fs::exists(dir / "runs.log") ? ReadText(dir / "runs.log") : "";
  return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
}

// The error code is printed as a number, so a failing assertion shows the code next to the tool's
// message.
std::string Describe(const pack::PackResult& result) {
  return "error " + std::to_string(static_cast<int>(result.error)) + ": " + result.message;
}

// ---- The library: a setup in every form ----------------------------------

// Where the signature values of a built setup lie: [offset, offset + size).
struct Stretch {
  size_t offset, size;
};

// The r and s (raw blocks) or their 80 hex digits (text blocks) of every
// block in `setup`, found from its directory as the stub reads it, and the
// outer text digest's 32 hex digits (a digest over those signatures).
std::vector<Stretch> SignatureValues(const std::vector<uint8_t>& setup, const CSfxArchive& archive,
                                     size_t stubSize, const std::vector<StoredFile>& files,
                                     bool textDigest) {
  // A raw block's signature value sits at the block's start, so a block that ends at end has its
  // value at end minus the block size.
  const auto rawValue = [](size_t end) {
    return Stretch{end - kRawSignatureBlockSize, kSignatureValueSize};
  };
  // The stub image is written unsigned, so the builder's block for it follows the stub's bytes
  // directly.
  std::vector<Stretch> values = {rawValue(stubSize + kRawSignatureBlockSize)};
  for (size_t i = 0; i < files.size(); ++i) {
    const SfxFileEntry& entry = archive.directory.files[i];
    const size_t end = entry.offset + entry.length;
    // Files stored as is get no block and add no stretch. Package files end with a raw block, and
    // text files with a text block whose hex value follows its magic.
    if (files[i].form == StoredFile::Form::kPackage) values.push_back(rawValue(end));
    if (files[i].form == StoredFile::Form::kText)
      values.push_back({end - kTextSignatureBlockSize + kMagicSize, 2 * kSignatureValueSize});
  }
  // The main program's block ends where its directory entry says its data ends.
  values.push_back(
      rawValue(archive.directory.mainProgramOffset + archive.directory.mainProgramLength));
  // The directory's raw block ends in front of the trailer, and two bytes further forward when the
  // outer block is a text digest.
  const size_t trailer =
      setup.size() - kRawSignatureBlockSize - kTrailerSize - (textDigest ? 2 : 0);
  values.push_back(rawValue(trailer));
  // A text digest's 32 hex digits follow its magic; without one, the outer raw block ends the
  // file.
  values.push_back(
      textDigest ? Stretch{setup.size() - kRawSignatureBlockSize + kMagicSize, 2 * kDigestSize}
                 : rawValue(setup.size()));
  return values;
}

// Builds one setup twice, with slot 1's key file and through the signer command, for DER and raw
// signer output, for one and several jobs, and with an outer digest. Then it checks that only the
// signature values differ and that every block verifies.
TEST(KeySigner, SignsEveryBlockOfASetupAsTheKeyFileWould) {
  SCOPED_TRACE(kSeedNote);
  using Form = StoredFile::Form;
  struct Row {
    const char* name;
    bool rawForm, textDigest;
    unsigned jobs;
  };
  const Row rows[] = {
      {"der-four-threads", false, false, 4},
      {"r-and-s-one-thread", true, false, 1},
      {"text-digest-outer-block", false, true, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = CaseDir(row.name);
    // Each input has its own seed, so no two files share content.
    const std::vector<uint8_t> stub = StubImage(3000, kSeed, false);
    WriteFileBytes(dir / "stub.bin", stub);
    WriteFileBytes(dir / "main.exe", TestBytes(50000, kSeed + 1, true));
    WriteFileBytes(dir / "a.dat", TestBytes(30000, kSeed + 2, true));
    WriteFileBytes(dir / "b.dat", TestBytes(20000, kSeed + 3, false));
    WriteFileText(dir / "setup.ini", "[setup]\r\nname=Demo\r\n");
    WriteFileBytes(dir / "raw.bin", TestBytes(4000, kSeed + 4, false));
    BuildInputs inputs;
    inputs.stubPath = U16(dir / "stub.bin");
    inputs.mainProgramPath = U16(dir / "main.exe");
    inputs.mainMethod = PackMethod::kLzma;
    inputs.files = {{U16(dir / "a.dat"), u"", Form::kPackage, PackMethod::kLzma},
                    {U16(dir / "setup.ini"), u"", Form::kText, PackMethod::kZlib},
                    {U16(dir / "b.dat"), u"", Form::kPackage, PackMethod::kZlib},
                    {U16(dir / "raw.bin"), u"", Form::kAsIs, PackMethod::kZlib}};
    inputs.sfxName = u"Demo";
    inputs.commandLine = u"/S %SFXNAME%";
    inputs.textDigest = row.textDigest;
    // Both builds take the same inputs, this fixed date among them, so their bytes can be compared
    // position by position.
    inputs.sourceDateEpoch = 1700000000;
    inputs.jobs = row.jobs;

    inputs.key = &DemoKey(1);
    const pack::PackResult byFile = pack::BuildSetup(inputs, U16(dir / "by-file.exe"));
    ASSERT_TRUE(byFile.ok()) << Describe(byFile);

    DsaPrivateKey held;
    const fs::path output = dir / "by-signer.exe";
    // MakeExternalKey takes the signer command, the public half and the output path. It fills held
    // with a key whose private value x stays empty, so every signature in the second build has to
    // come from the command.
    ASSERT_TRUE(
        pack::MakeExternalKey(FromUtf8(OpenSslSigner(dir, DemoKeyPath(1, true), row.rawForm)),
                              U16(DemoKeyPath(1, false)), U16(output), held)
            .ok());
    EXPECT_TRUE(held.x.empty());
    inputs.key = &held;
    const pack::PackResult bySigner = pack::BuildSetup(inputs, U16(output));
    ASSERT_TRUE(bySigner.ok()) << Describe(bySigner);
    // The stub's block, three stored forms, the main program, the
    // directory, and the outer block unless it is a digest.
    EXPECT_EQ(SignerRuns(dir), row.textDigest ? 6u : 7u);

    // The same bytes but for the signature values.
    const std::vector<uint8_t> expected = ReadFileBytes(dir / "by-file.exe");
    std::vector<uint8_t> setup = ReadFileBytes(output);
    // Equal sizes let the stretches found in the signer-made setup serve for the key-file setup
    // too.
    ASSERT_EQ(setup.size(), expected.size());
    CSfxArchive archive;
    ASSERT_EQ(archive.Open(U16(output).c_str()), 0u);
    ASSERT_EQ(archive.directory.files.size(), inputs.files.size());
    // Both copies are blanked at the same stretches, so every byte outside the signature values
    // has to match.
    std::vector<uint8_t> masked = setup, maskedExpected = expected;
    for (const Stretch& value :
         SignatureValues(setup, archive, stub.size(), inputs.files, row.textDigest)) {
      std::fill_n(masked.begin() + value.offset, value.size, 0);
      std::fill_n(maskedExpected.begin() + value.offset, value.size, 0);
    }
    EXPECT_TRUE(SameBytes(masked, maskedExpected));

    // Every block checks as the stub checks it.
    const BlockCheck image = CheckBlock(dir, "image.bin", Slice(setup, 0, stub.size() + 48));
    EXPECT_EQ(image.signedLength, stub.size());
    EXPECT_EQ(image.verified, 0u);
    // Only the first three entries carry blocks, because the fourth is stored as is; entry 1 is
    // setup.ini, the text form.
    for (size_t i = 0; i < 3; ++i) {
      const SfxFileEntry& entry = archive.directory.files[i];
      const BlockCheck block =
          CheckBlock(dir, "stored" + std::to_string(i), Slice(setup, entry.offset, entry.length));
      EXPECT_EQ(block.kind, i == 1 ? SignatureKind::TextSignature : SignatureKind::RawSignature);
      EXPECT_EQ(block.verified, 0u) << i;
    }
    EXPECT_EQ(CheckBlock(dir, "main.pkg",
                         Slice(setup, archive.directory.mainProgramOffset,
                               archive.directory.mainProgramLength))
                  .verified,
              0u);
    // With no key given, VerifySetup must accept the whole setup; the report names slot 1, or -1
    // when the outer block is a digest.
    pack::VerifyReport report;
    const pack::PackResult verified = pack::VerifySetup(U16(output), nullptr, report);
    EXPECT_TRUE(verified.ok()) << Describe(verified);
    EXPECT_EQ(report.keySlot, row.textDigest ? -1 : 1);
    // Extracting and then unpacking a.dat shows that the signer-built setup still gives back the
    // original data.
    const pack::PackResult extracted = pack::ExtractSetup(U16(output), U16(dir / "out"));
    EXPECT_TRUE(extracted.ok()) << Describe(extracted);
    EXPECT_TRUE(
        SameBytes(Unpacked(ReadFileBytes(dir / "out" / "a.dat")), ReadFileBytes(dir / "a.dat")));
  }
}

// The parser takes a signer's output either as DER or as 40 raw bytes, and both must come out as
// the same r and s.
TEST(KeySigner, ReadsDerAndRAndSAndNothingElse) {
  uint8_t r[20], s[20];
  for (int i = 0; i < 20; ++i) {
    r[i] = static_cast<uint8_t>(0x80 + i);               // high bit set: DER needs a leading zero
    s[i] = static_cast<uint8_t>(i == 0 ? 0 : 0x10 + i);  // a leading zero: DER drops it
  }
  const std::string rs = std::string(reinterpret_cast<const char*>(r), 20) +
                         std::string(reinterpret_cast<const char*>(s), 20);
  // r takes 21 DER bytes (length 0x15) because its top bit is set, and s only 19 (0x13) because
  // its leading zero is dropped, so the sequence holds 23 + 21 = 44 bytes.
  const std::string derR = std::string("\x02\x15\x00", 3) + std::string(rs, 0, 20);
  const std::string derS = std::string("\x02\x13", 2) + std::string(rs, 21, 19);
  const std::string der = std::string("\x30", 1) + char(derR.size() + derS.size()) + derR + derS;
  // Here s keeps its needless zero, 20 bytes behind a 0x14 length, which makes the sequence one
  // byte longer: 45.
  const std::string derLeadingZero = std::string("\x30", 1) + char(derR.size() + derS.size() + 1) +
                                     derR + std::string("\x02\x14\x00", 3) +
                                     std::string(rs, 21, 19);
  struct Row {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  // The rejected rows cover wrong raw lengths, extra or missing DER bytes, a negative integer
  // (0x80 with no leading zero), an s of 21 significant bytes (length 0x15 starting with 0x01) and
  // a third integer.
  const Row rows[] = {
      {"DER", der, true},
      {"DER with a needless leading zero", derLeadingZero, true},
      {"r and s", rs, true},
      {"empty", "", false},
      {"39 bytes", rs.substr(1), false},
      {"41 bytes", rs + "x", false},
      {"DER with bytes behind it", der + "x", false},
      {"DER cut short", der.substr(0, der.size() - 1), false},
      {"DER with a negative r", std::string("\x30\x06\x02\x01\x80\x02\x01\x01", 8), false},
      {"DER with a 21-byte s",
       std::string("\x30\x1A\x02\x01\x01\x02\x15\x01", 8) + std::string(20, '\x01'), false},
      {"DER of three values", std::string("\x30\x09\x02\x01\x01\x02\x01\x01\x02\x01\x01", 11),
       false},
      {"PEM text", "-----BEGIN SIGNATURE-----\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The buffer starts zeroed and is compared only for accepted rows.
    uint8_t signature[kSignatureValueSize] = {};
    ASSERT_EQ(pack::ParseSignerSignature(row.bytes, signature), row.accepted);
    if (row.accepted) EXPECT_EQ(std::memcmp(signature, rs.data(), 40), 0);
  }
}

// ---- The command line ----------------------------------------------------

struct ToolRun {
  // -1 marks a run that did not exit normally, for example one ended by a signal.
  int exit = -1;
  std::string out, err;
};

// Runs the tool from dir through /bin/sh with every argument quoted, and collects stdout and
// stderr through files.
ToolRun Sfxpack(const fs::path& dir, const std::vector<std::string>& args) {
  std::string command = "cd " + Q(dir) + " && " + ShellQuote(Environment("SFXPACK"));
  for (const std::string& arg : args) command += " " + ShellQuote(arg);
  // The collected output goes beside the folder, not into it, so the failing-signer test can
  // compare the folder's entries before and after a run.
  const fs::path out = dir.parent_path() / (dir.filename().u8string() + ".stdout");
  const fs::path err = dir.parent_path() / (dir.filename().u8string() + ".stderr");
  command += " > " + Q(out) + " 2> " + Q(err);
  const int status = std::system(command.c_str());
  ToolRun run;
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadText(out);
  run.err = ReadText(err);
  return run;
}

std::string Describe(const ToolRun& run) {
  return "exit " + std::to_string(run.exit) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
}

// A 32-bit Windows GUI program's header in front of pseudo-random bytes:
// what build takes as a stub and codesign as a program.
std::vector<uint8_t> PeStub() {
  // The first 0x180 bytes are zeroed, so only the header fields set below are non-zero.
  std::vector<uint8_t> bytes = TestBytes(4000, kSeed + 10, false);
  std::fill(bytes.begin(), bytes.begin() + 0x180, 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // These follow the PE layout. The offset at 0x3C points to the signature at 0x80, which the i386
  // machine type follows. The optional header then starts at 0x98 with the PE32 magic, and its
  // size 0xE0 is stored at 0x94.
  bytes[0x3C] = 0x80;
  std::memcpy(&bytes[0x80], "PE\0\0\x4C\x01", 6);
  bytes[0x94] = 0xE0;
  bytes[0x98] = 0x0B;
  bytes[0x99] = 0x01;
  bytes[0x98 + 68] = 2;   // Windows GUI
  bytes[0x98 + 92] = 16;  // data directories, the certificate table's among them
  return bytes;
}

// Every command-line case gets these four inputs, with a PE stub as both stub and main program.
void WriteBuildInputs(const fs::path& dir) {
  WriteFileBytes(dir / "stub.bin", PeStub());
  WriteFileBytes(dir / "main.exe", PeStub());
  WriteFileBytes(dir / "data.dat", TestBytes(12000, kSeed + 11, true));
  WriteFileText(dir / "setup.ini", "[setup]\r\nname=Demo\r\n");
}

// With -j 2 the build runs two jobs, so a signer that refuses overlapping runs also tests how the
// build calls it.
std::vector<std::string> BuildArgs(std::vector<std::string> keyOptions) {
  std::vector<std::string> args = {"build",  "--stub",   "stub.bin", "--main",    "main.exe",
                                   "--pack", "data.dat", "--text",   "setup.ini", "-j",
                                   "2",      "-o",       "setup.exe"};
  args.insert(args.end(), keyOptions.begin(), keyOptions.end());
  return args;
}

// Slot 1's public half goes with every signer command, since a signer without --public-key is
// refused.
std::vector<std::string> SignerOptions(const std::string& command) {
  return {"--key-signer", command, "--public-key", DemoKeyPath(1, false).u8string()};
}

TEST(KeySignerCli, BuildAndSignThroughTheSignerVerify) {
  const fs::path dir = CaseDir();
  WriteBuildInputs(dir);
  // After signing, the signer keeps a copy of the digest file and of the three variables it was
  // given, so the test can check what the tool handed it.
  const std::string signer = OpenSslSigner(
      dir, DemoKeyPath(1, true), false,
      "cp \"$SFXPACK_DIGEST\" last.digest && printf '%s %s %s' \"$SFXPACK_DIGEST_HEX\" "
      "\"$SFXPACK_KEY_SLOT\" \"$SFXPACK_KEY_FINGERPRINT\" > last.env");

  const ToolRun built = Sfxpack(dir, BuildArgs(SignerOptions(signer)));
  ASSERT_EQ(built.exit, 0) << Describe(built);
  EXPECT_NE(built.out.find("raw signature (key slot 1)"), std::string::npos) << built.out;
  const ToolRun verified = Sfxpack(dir, {"verify", "setup.exe"});
  EXPECT_EQ(verified.exit, 0) << Describe(verified);
  EXPECT_NE(verified.out.find("accepted"), std::string::npos) << verified.out;

  // The same from a description file.
  WriteFileText(dir / "setup.desc",
                "stub stub.bin\nmain main.exe\npack data.dat\n"
                "text setup.ini\nkey-signer " +
                    signer + "\npublic-key " + DemoKeyPath(1, false).u8string() + "\n");
  const ToolRun described = Sfxpack(dir, {"build", "--from", "setup.desc", "-o", "desc.exe"});
  ASSERT_EQ(described.exit, 0) << Describe(described);
  EXPECT_EQ(Sfxpack(dir, {"verify", "desc.exe"}).exit, 0);

  // codesign signs the raw block anew with the held key; the code signer
  // hands back a detached signature (one DER value, its content made up).
  std::vector<std::string> codesign = {
      "codesign",
      "setup.exe",
      "-o",
      "codesigned.exe",
      "--signer",
      "{ printf '\\060\\202\\005\\322'; head -c 1490 /dev/zero; } > \"$SFXPACK_SIGNED\""};
  for (const std::string& option : SignerOptions(signer)) codesign.push_back(option);
  const ToolRun codesigned = Sfxpack(dir, codesign);
  ASSERT_EQ(codesigned.exit, 0) << Describe(codesigned);
  const ToolRun codesignedVerified = Sfxpack(dir, {"verify", "codesigned.exe"});
  EXPECT_EQ(codesignedVerified.exit, 0) << Describe(codesignedVerified);

  // Each file is signed once with the key file into by-file and once in place through the signer,
  // and then the two are compared.
  const std::string text = "[strings]\r\nhello=Hallo\r\n";
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::string> kind;
    size_t blockSize;
  } files[] = {
      {"file.bin", TestBytes(7000, kSeed + 12, false), {}, kRawSignatureBlockSize},
      {"text.ini", Bytes(text), {"--text"}, kTextSignatureBlockSize},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    WriteFileBytes(dir / file.name, file.bytes);
    std::vector<std::string> byFile = {"sign",    file.name, "-o",
                                       "by-file", "--key",   DemoKeyPath(1, true).u8string()};
    byFile.insert(byFile.end(), file.kind.begin(), file.kind.end());
    ASSERT_EQ(Sfxpack(dir, byFile).exit, 0);
    std::vector<std::string> bySigner = {"sign", file.name};
    for (const std::string& option : SignerOptions(signer)) bySigner.push_back(option);
    bySigner.insert(bySigner.end(), file.kind.begin(), file.kind.end());
    const ToolRun signedRun = Sfxpack(dir, bySigner);
    ASSERT_EQ(signedRun.exit, 0) << Describe(signedRun);
    const ToolRun checked = Sfxpack(dir, {"verify", file.name});
    EXPECT_EQ(checked.exit, 0) << Describe(checked);
    EXPECT_NE(checked.out.find("accepted by key slot 1"), std::string::npos) << checked.out;

    // In place, the same bytes as the key file's but for the signature.
    const std::vector<uint8_t> signedFile = ReadFileBytes(dir / file.name);
    const std::vector<uint8_t> expected = ReadFileBytes(dir / "by-file");
    ASSERT_EQ(signedFile.size(), expected.size());
    // The value starts at the block's start in a raw block and after the magic in a text block;
    // every byte in front of it must match.
    const size_t value = signedFile.size() - file.blockSize + (file.kind.empty() ? 0 : kMagicSize);
    EXPECT_TRUE(SameBytes(Slice(signedFile, 0, value), Slice(expected, 0, value)));
    EXPECT_TRUE(SameBytes(Slice(signedFile, signedFile.size() - 8, 8),
                          Slice(expected, expected.size() - 8, 8)));

    // The signer was handed the digest the block covers, the key's slot
    // and its fingerprint.
    RangeDigest md5(file.kind.empty() ? SignatureKind::RawSignature : SignatureKind::TextSignature);
    md5.Update(signedFile.data(), signedFile.size() - file.blockSize);
    uint8_t digest[kDigestSize];
    md5.Finish(digest);
    EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "last.digest"),
                          std::vector<uint8_t>(digest, digest + kDigestSize)));
    std::string hex;
    // Lower-case hex with two digits per byte, as the signer received it in SFXPACK_DIGEST_HEX.
    for (uint8_t byte : digest) {
      hex += "0123456789abcdef"[byte >> 4];
      hex += "0123456789abcdef"[byte & 15];
    }
    EXPECT_EQ(ReadText(dir / "last.env"),
              hex + " 1 SHA256:a21c36e4fb5e1734a1f3bcdf5c30f3ae6921d702eea51ea42dc1b8bbc04cfa54");
    // by-file is removed, so the next file's key-file signing writes it anew.
    fs::remove(dir / "by-file");
  }
}

// Each bad signer or key option must leave the case folder and its file unchanged and print the
// expected reason. Signing failures exit with 1, and options that do not fit together exit with 2.
TEST(KeySignerCli, AFailingSignerWritesNothingAndSaysWhy) {
  const fs::path dir = CaseDir();
  // A signer built on this prefix signs whatever file its row's command names.
  const std::string openssl = ShellQuote(Environment("SFX_OPENSSL")) + " pkeyutl -sign -inkey " +
                              Q(DemoKeyPath(1, true)) + " -pkeyopt digest:md5";
  // A signer that the checks refuse before it runs leaves a file if it runs.
  const std::string never = "touch ran";
  const std::string slot1 = DemoKeyPath(1, false).u8string();
  struct Row {
    const char* name;
    std::vector<std::string> keyOptions;
    int exit;
    std::string message;
    // Build refuses a key for the raw blocks of a setup that sign takes
    // for a single file.
    bool buildOnly = false;
  };
  // another-digest signs a fixed 16-byte file instead of the digest, so its signature does not
  // verify. exit-3 writes a valid signature and still fails because of its exit code.
  const std::vector<Row> rows = {
      {"another-key",
       {"--key-signer", OpenSslSigner(dir, DemoKeyPath(0, true)), "--public-key", slot1},
       1,
       "cannot sign: the key signer signed with another key than"},
      {"another-digest",
       {"--key-signer",
        "printf 0123456789abcdef > d.bin; " + openssl +
            " -in d.bin -out \"$SFXPACK_SIGNATURE\"; rm d.bin",
        "--public-key", slot1},
       1,
       "or signed another digest: its signature does not verify"},
      {"malformed",
       {"--key-signer", "printf 'not a signature' > \"$SFXPACK_SIGNATURE\"", "--public-key", slot1},
       1,
       "the key signer wrote 15 bytes that are neither a DER DSA signature nor 40 bytes of r "
       "and s"},
      {"empty",
       {"--key-signer", ": > \"$SFXPACK_SIGNATURE\"", "--public-key", slot1},
       1,
       "the key signer wrote an empty signature"},
      {"nothing",
       {"--key-signer", "true", "--public-key", slot1},
       1,
       "the key signer wrote no signature to $SFXPACK_SIGNATURE"},
      {"exit-3",
       {"--key-signer", openssl + " -in \"$SFXPACK_DIGEST\" -out \"$SFXPACK_SIGNATURE\"; exit 3",
        "--public-key", slot1},
       1,
       "the key signer exited with 3"},
      {"slot-3-key",
       {"--key-signer", never, "--public-key", DemoKeyPath(3, false).u8string()},
       1,
       "the key is the one of key slot 3",
       true},
      {"foreign-key",
       {"--key-signer", never, "--public-key", ForeignKeyPath(false).u8string()},
       1,
       "the key belongs to none of this build's key slots",
       true},
      {"missing-public-key",
       {"--key-signer", never, "--public-key", "missing.pem"},
       1,
       "cannot read key file"},
      {"with-key-file",
       {"--key-signer", never, "--public-key", slot1, "--key", DemoKeyPath(1, true).u8string()},
       2,
       "--key and --key-signer exclude each other"},
      {"no-public-key", {"--key-signer", never}, 2, "--key-signer needs --public-key"},
      {"public-key-alone", {"--public-key", slot1}, 2, "--public-key belongs to --key-signer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own folder, so files left from earlier rows cannot hide a stray output.
    const fs::path caseDir = dir / row.name;
    fs::create_directories(caseDir);
    WriteBuildInputs(caseDir);
    const std::vector<uint8_t> file = TestBytes(3000, kSeed + 13, false);
    WriteFileBytes(caseDir / "file.bin", file);
    // Every run must leave the folder as this listing shows it; a refused signer that did run
    // would add the file that touch makes.
    const std::vector<std::string> before = FolderEntries(caseDir);
    std::vector<std::vector<std::string>> commands = {
        BuildArgs(row.keyOptions),
        {"sign", "file.bin"},
        {"sign", "setup.ini", "--text", "-o", "signed.ini"},
    };
    // Build-only rows keep just the build command. The sign commands get the key options appended
    // here, and the build command already has them from BuildArgs.
    if (row.buildOnly) commands.resize(1);
    for (size_t i = 1; i < commands.size(); ++i) {
      commands[i].insert(commands[i].end(), row.keyOptions.begin(), row.keyOptions.end());
    }
    for (const std::vector<std::string>& args : commands) {
      // Every command has at least three arguments, so the trace can always name the first three.
      SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
      const ToolRun run = Sfxpack(caseDir, args);
      EXPECT_EQ(run.exit, row.exit) << Describe(run);
      EXPECT_NE(run.err.find(row.message), std::string::npos) << Describe(run);
      // No output, no temporary file, the inputs as they were.
      EXPECT_EQ(FolderEntries(caseDir), before);
      EXPECT_TRUE(SameBytes(ReadFileBytes(caseDir / "file.bin"), file));
    }
  }
}

}  // namespace
}  // namespace sfx::test
