// sfxpack as a user runs it: the built program started as a process, its
// exit codes, its output and the files it leaves (native build).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "pack_test_util.h"
#include "signature/range_digest.h"
#include "support/test_support.h"

namespace sfx::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSeed = 1234;
const std::string kSeedNote = "pseudo-random inputs from seed " + std::to_string(kSeed);

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string Q(const fs::path& path) { return path.u8string(); }

struct ToolRun {
  int exit = -1;
  std::string out, err;
};

// Runs sfxpack with `args` in the shell, after `prefix` (shell commands or
// variable settings), with stdout and stderr caught in files of `dir`.
ToolRun Sfxpack(const fs::path& dir, const std::vector<std::string>& args,
                const std::string& prefix = "") {
  const char* program = std::getenv("SFXPACK");
  EXPECT_NE(program, nullptr) << "SFXPACK is not set";
  std::string command = prefix + ShellQuote(program != nullptr ? program : "sfxpack");
  for (const std::string& arg : args) command += " " + ShellQuote(arg);
  command += " > " + ShellQuote(Q(dir / "stdout.txt")) + " 2> " + ShellQuote(Q(dir / "stderr.txt"));
  const int status = std::system(command.c_str());
  ToolRun run;
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadText(dir / "stdout.txt");
  run.err = ReadText(dir / "stderr.txt");
  fs::remove(dir / "stdout.txt");
  fs::remove(dir / "stderr.txt");
  return run;
}

std::string Describe(const ToolRun& run) {
  return "exit " + std::to_string(run.exit) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
}

// Inputs of a small setup in `dir`.
struct Inputs {
  std::vector<uint8_t> main = TestBytes(40000, kSeed, true);
  std::vector<uint8_t> data = TestBytes(12000, kSeed + 1, true);
  std::vector<uint8_t> raw = TestBytes(3000, kSeed + 2, false);
  std::string text = "[setup]\r\nname=Demo\r\n";

  explicit Inputs(const fs::path& dir) {
    WriteFileBytes(dir / "stub.bin", StubImage(4000, kSeed, false));
    WriteFileBytes(dir / "main.exe", main);
    WriteFileBytes(dir / "data.dat", data);
    WriteFileBytes(dir / "raw.bin", raw);
    WriteFileText(dir / "setup.ini", text);
  }
};

std::vector<std::string> BuildArgs(const fs::path& dir, const std::string& output) {
  return {"build",
          "--stub",
          Q(dir / "stub.bin"),
          "--main",
          Q(dir / "main.exe"),
          "--main-method=lzma",
          "--pack",
          Q(dir / "data.dat"),
          "--method",
          "lzma",
          "--text",
          Q(dir / "setup.ini"),
          "--file",
          Q(dir / "raw.bin") + "=renamed.bin",
          "--name",
          "Demo",
          "--cmdline",
          "/S %SFXNAME%",
          "--key",
          Q(DemoKeyPath(1, true)),
          "-o",
          Q(dir / output)};
}

const std::string kEpoch = "SOURCE_DATE_EPOCH=1700000000 ";

TEST(SfxpackCli, BuildListVerifyExtractRoundTrip) {
  SCOPED_TRACE(kSeedNote);
  for (bool digest : {false, true}) {
    SCOPED_TRACE(digest ? "text digest" : "raw signature");
    const fs::path dir = CaseDir(digest ? "digest" : "raw");
    const Inputs inputs(dir);
    std::vector<std::string> args = BuildArgs(dir, "setup.exe");
    if (digest) args.push_back("--digest");
    ToolRun run = Sfxpack(dir, args, kEpoch);
    ASSERT_EQ(run.exit, 0) << Describe(run);
    const auto size = fs::file_size(dir / "setup.exe");
    EXPECT_EQ(run.out, "wrote '" + Q(dir / "setup.exe") + "': " + std::to_string(size) +
                           " bytes, 3 stored files, " +
                           (digest ? "text digest" : "raw signature (key slot 1)") + "\n");
    EXPECT_EQ(run.err, "");  // no progress bar when stderr is no terminal

    run = Sfxpack(dir, {"list", Q(dir / "setup.exe")});
    ASSERT_EQ(run.exit, 0) << Describe(run);
    for (const std::string& line :
         {std::string("block         ") + (digest ? "text digest" : "raw signature"),
          std::string("SFXN          'Demo'"), std::string("CMDL          '/S %SFXNAME%'"),
          std::string("stored files  3"), std::string("2023-11-14 22:13:20  data.dat"),
          std::string("2023-11-14 22:13:20  setup.ini"),
          std::string("2023-11-14 22:13:20  renamed.bin"),
          std::string("lzma package, 40000 bytes unpacked")}) {
      EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }

    run = Sfxpack(dir, {"verify", Q(dir / "setup.exe")});
    EXPECT_EQ(run.exit, 0) << Describe(run);
    EXPECT_NE(run.out.find("result        accepted"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(digest ? "digest        matches"
                                  : "accepted by key slot 1 of this build's keys"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("authenticity  none") != std::string::npos, digest) << run.out;

    run = Sfxpack(dir, {"extract", Q(dir / "setup.exe"), "-d", Q(dir / "out")});
    ASSERT_EQ(run.exit, 0) << Describe(run);
    EXPECT_EQ(FolderEntries(dir / "out"),
              (std::vector<std::string>{"data.dat", "renamed.bin", "setup.ini", "setup.ovr"}));
    EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "out" / "setup.ovr"), inputs.main));
    EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "out" / "renamed.bin"), inputs.raw));
    EXPECT_EQ(ReadText(dir / "out" / "setup.ini").rfind(inputs.text + "\r\nKVXSignA", 0), 0u);
    EXPECT_TRUE(SameBytes(Unpacked(ReadFileBytes(dir / "out" / "data.dat")), inputs.data));
    EXPECT_EQ(WriteTimeOf(dir / "out" / "data.dat"), 1700000000);
  }
}

TEST(SfxpackCli, SourceDateEpochMakesBuildsIdentical) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  ASSERT_EQ(Sfxpack(dir, BuildArgs(dir, "a.exe"), kEpoch).exit, 0);
  SetWriteTime(dir / "data.dat", 1234567890);
  ASSERT_EQ(Sfxpack(dir, BuildArgs(dir, "b.exe"), kEpoch).exit, 0);
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "b.exe"), ReadFileBytes(dir / "a.exe")));

  const ToolRun run = Sfxpack(dir, BuildArgs(dir, "c.exe"), "SOURCE_DATE_EPOCH=yesterday ");
  EXPECT_EQ(run.exit, 2) << Describe(run);
  EXPECT_NE(run.err.find("SOURCE_DATE_EPOCH is 'yesterday'"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir / "c.exe"));
}

TEST(SfxpackCli, WrongCommandLinesExitWithTwo) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  std::vector<std::string> noStub = BuildArgs(dir, "x.exe");
  noStub.erase(noStub.begin() + 1, noStub.begin() + 3);
  std::vector<std::string> strayMethod = {"build", "--method", "lzma"};
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"nothing", {}, "usage: sfxpack <command>"},
      {"unknown command", {"frob"}, "sfxpack: unknown command 'frob'"},
      {"build without --stub", noStub, "sfxpack build: --stub is required"},
      {"--method without --pack", strayMethod, "--method belongs right behind a --pack"},
      {"unknown method",
       {"build", "--main-method", "gzip"},
       "--main-method must be zlib or lzma, not 'gzip'"},
      {"unknown option", {"build", "--fast"}, "unknown option '--fast'"},
      {"value missing", {"build", "--stub"}, "--stub needs a value"},
      {"flag with a value", {"build", "--digest=yes"}, "--digest takes no value"},
      {"list without a setup", {"list"}, "sfxpack list: which setup file?"},
      {"list of two", {"list", "a", "b"}, "unexpected argument 'b'"},
      {"keys without value", {"verify", "x.exe", "--keys"}, "--keys needs a value"},
      {"five key slots", {"verify", "x.exe", "--keys", "a;b;c;d;e"}, "there are four"},
      {"extract without -d", {"extract", "x.exe"}, "-d DIR is required"},
      {"sign both ways", {"sign", "--key", "k", "--text", "--digest", "f"}, "exclude each other"},
      {"sign without key", {"sign", "f"}, "--key is required"},
  };
  const std::vector<std::string> before = FolderEntries(dir);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolRun run = Sfxpack(dir, row.args);
    EXPECT_EQ(run.exit, 2) << Describe(run);
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(FolderEntries(dir), before);
}

TEST(SfxpackCli, HelpForEveryCommand) {
  const fs::path dir = CaseDir();
  for (const char* command : {"", "build", "list", "verify", "extract", "sign"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args;
    if (*command != 0) args.push_back(command);
    args.push_back("--help");
    const ToolRun run = Sfxpack(dir, args);
    EXPECT_EQ(run.exit, 0) << Describe(run);
    EXPECT_EQ(
        run.out.rfind(std::string("usage: sfxpack ") + (*command != 0 ? command : "<command>"), 0),
        0u)
        << run.out;
    EXPECT_EQ(run.err, "");
  }
}

TEST(SfxpackCli, FailuresSayWhatAndLeaveNothingBehind) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  WriteFileText(dir / "junk.pem", "not a key\n");
  WriteFileText(dir / "setup.exe", "the old setup");
  const auto with = [&](const std::string& option, const std::string& value) {
    std::vector<std::string> args = BuildArgs(dir, "setup.exe");
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == option) args[i + 1] = value;
    }
    return args;
  };
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"missing main program", with("--main", Q(dir / "nope.exe")),
       "sfxpack: cannot read '" + Q(dir / "nope.exe") + "': No such file or directory\n"},
      {"bad key", with("--key", Q(dir / "junk.pem")),
       "sfxpack: cannot read key file '" + Q(dir / "junk.pem") + "': no PEM private key found\n"},
      {"unwritable output", with("-o", Q(dir / "none" / "setup.exe")),
       "sfxpack: cannot write '" + Q(dir / "none" / "setup.exe") +
           "': No such file or directory\n"},
      {"slot 3 key", with("--key", Q(DemoKeyPath(3, true))),
       "sfxpack: the key is the one of key slot 3"},
  };
  const std::vector<std::string> before = FolderEntries(dir);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolRun run = Sfxpack(dir, row.args, kEpoch);
    EXPECT_EQ(run.exit, 1) << Describe(run);
    EXPECT_EQ(run.err.rfind(row.message, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(FolderEntries(dir), before);
    EXPECT_TRUE(ReadText(dir / "setup.exe") == "the old setup");
  }

  // A write that fails half way (the file size limit of the shell) leaves
  // the old setup and no temporary file.
  const ToolRun run =
      Sfxpack(dir, BuildArgs(dir, "setup.exe"), "trap '' XFSZ; ulimit -f 10; " + kEpoch + "exec ");
  EXPECT_EQ(run.exit, 1) << Describe(run);
  EXPECT_EQ(run.err, "sfxpack: cannot write '" + Q(dir / "setup.exe") + "': File too large\n");
  EXPECT_EQ(FolderEntries(dir), before);
  EXPECT_TRUE(ReadText(dir / "setup.exe") == "the old setup");
}

TEST(SfxpackCli, VerifyRefusesAFlippedByte) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  ASSERT_EQ(Sfxpack(dir, BuildArgs(dir, "setup.exe"), kEpoch).exit, 0);
  std::vector<uint8_t> setup = ReadFileBytes(dir / "setup.exe");
  setup[setup.size() / 2] ^= 0x80;
  WriteFileBytes(dir / "bad.exe", setup);
  const ToolRun run = Sfxpack(dir, {"verify", Q(dir / "bad.exe")});
  EXPECT_EQ(run.exit, 1) << Describe(run);
  EXPECT_EQ(run.err.rfind("sfxpack: '" + Q(dir / "bad.exe") +
                              "' is refused: its raw signature is accepted by none",
                          0),
            0u)
      << run.err;
  EXPECT_EQ(run.out.find("accepted\n"), std::string::npos) << run.out;

  const ToolRun extract = Sfxpack(dir, {"extract", Q(dir / "bad.exe"), "-d", Q(dir / "out")});
  EXPECT_EQ(extract.exit, 1) << Describe(extract);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(SfxpackCli, VerifyWithGivenPublicKeys) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  std::vector<std::string> args = BuildArgs(dir, "setup.exe");
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--key") args[i + 1] = Q(ForeignKeyPath(true));
  }
  ToolRun run = Sfxpack(dir, args, kEpoch);
  EXPECT_EQ(run.exit, 1) << Describe(run);
  EXPECT_NE(run.err.find("--allow-foreign-key builds it anyway"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir / "setup.exe"));

  args.push_back("--allow-foreign-key");
  run = Sfxpack(dir, args, kEpoch);
  ASSERT_EQ(run.exit, 0) << Describe(run);
  EXPECT_EQ(
      run.err,
      "sfxpack: warning: the key belongs to none of this build's key slots: this build's stub will "
      "refuse the setup\n");
  EXPECT_NE(run.out.find("raw signature (foreign key)"), std::string::npos) << run.out;

  run = Sfxpack(dir, {"verify", Q(dir / "setup.exe")});
  EXPECT_EQ(run.exit, 1) << Describe(run);
  EXPECT_NE(run.err.find("of this build"), std::string::npos) << run.err;

  run = Sfxpack(dir, {"verify", Q(dir / "setup.exe"), "--keys", ";;" + Q(ForeignKeyPath(false))});
  EXPECT_EQ(run.exit, 0) << Describe(run);
  EXPECT_NE(run.out.find("accepted by key slot 2 of the given keys"), std::string::npos) << run.out;

  run = Sfxpack(dir, {"verify", Q(dir / "setup.exe"),
                      "--keys=" + Q(DemoKeyPath(0, false)) + ";" + Q(DemoKeyPath(1, false))});
  EXPECT_EQ(run.exit, 1) << Describe(run);
  EXPECT_NE(run.err.find("of the keys of slot 1, 0 and 2 given"), std::string::npos) << run.err;

  run = Sfxpack(dir, {"verify", Q(dir / "setup.exe"), "--keys", Q(DemoKeyPath(0, true))});
  EXPECT_EQ(run.exit, 1) << Describe(run);
  EXPECT_EQ(run.err, "sfxpack: cannot read key file '" + Q(DemoKeyPath(0, true)) +
                         "': no PEM public key (\"BEGIN PUBLIC KEY\") found\n");
}

// The DER form of a DSA signature r|s, for OpenSSL.
std::vector<uint8_t> DerSignature(const std::vector<uint8_t>& value) {
  const auto integer = [](const uint8_t* bytes) {
    size_t start = 0;
    while (start < 19 && bytes[start] == 0) ++start;
    std::vector<uint8_t> out = {0x02};
    const bool pad = (bytes[start] & 0x80) != 0;
    out.push_back(static_cast<uint8_t>(20 - start + (pad ? 1 : 0)));
    if (pad) out.push_back(0);
    out.insert(out.end(), bytes + start, bytes + 20);
    return out;
  };
  const std::vector<uint8_t> r = integer(value.data()), s = integer(value.data() + 20);
  std::vector<uint8_t> der = {0x30, static_cast<uint8_t>(r.size() + s.size())};
  der.insert(der.end(), r.begin(), r.end());
  der.insert(der.end(), s.begin(), s.end());
  return der;
}

std::vector<uint8_t> HexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(SfxpackCli, SignedBlocksVerifyWithOpenSsl) {
  const char* openssl = std::getenv("SFX_OPENSSL");
  if (openssl == nullptr) GTEST_SKIP() << "OpenSSL's command line is not available to this build";
  const fs::path dir = CaseDir();
  struct Row {
    const char* name;
    const char* option;
    std::vector<uint8_t> content;
  };
  const std::vector<Row> rows = {
      {"raw", nullptr, TestBytes(5000, kSeed, false)},
      {"text", "--text", Bytes("[a]\r\n\tb=\"c\"\r\n")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir / (std::string(row.name) + ".dat");
    WriteFileBytes(file, row.content);
    std::vector<std::string> args = {"sign", "--key", Q(DemoKeyPath(2, true)), Q(file)};
    if (row.option != nullptr) args.insert(args.begin() + 1, row.option);
    const ToolRun run = Sfxpack(dir, args);
    ASSERT_EQ(run.exit, 0) << Describe(run);
    const std::vector<uint8_t> bytes = ReadFileBytes(file);

    // The covered bytes as OpenSSL digests them: all of them, or for a text
    // signature only the printable ones; the signature as DER.
    std::vector<uint8_t> covered, value;
    if (row.option == nullptr) {
      covered = Slice(bytes, 0, bytes.size() - 48);
      value = Slice(bytes, bytes.size() - 48, 40);
    } else {
      for (uint8_t b : Slice(bytes, 0, bytes.size() - 96)) {
        if (b >= 0x20 && b <= 0x7F) covered.push_back(b);
      }
      const std::vector<uint8_t> hex = Slice(bytes, bytes.size() - 88, 80);
      value = HexBytes(std::string(hex.begin(), hex.end()));
    }
    WriteFileBytes(dir / "covered.bin", covered);
    WriteFileBytes(dir / "signature.der", DerSignature(value));
    const std::string digest = ShellQuote(openssl) + " dgst -md5 -binary " +
                               ShellQuote(Q(dir / "covered.bin")) + " > " +
                               ShellQuote(Q(dir / "digest.bin"));
    ASSERT_EQ(std::system(digest.c_str()), 0);
    const std::string verify = ShellQuote(openssl) + " pkeyutl -verify -pubin -inkey " +
                               ShellQuote(Q(DemoKeyPath(2, false))) + " -in " +
                               ShellQuote(Q(dir / "digest.bin")) + " -sigfile " +
                               ShellQuote(Q(dir / "signature.der")) + " -pkeyopt digest:md5 > " +
                               ShellQuote(Q(dir / "openssl.log")) + " 2>&1";
    EXPECT_EQ(std::system(verify.c_str()), 0) << ReadText(dir / "openssl.log");
  }
}

}  // namespace
}  // namespace sfx::test
