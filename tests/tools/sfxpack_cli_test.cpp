// sfxpack as a user runs it: the built program started as a process, its
// exit codes, its output and the files it leaves (native build).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "pack_test_util.h"
#include <nlohmann/json.hpp>

#include "common/little_endian.h"
#include "signature/pem_keys.h"
#include "signature/range_digest.h"
#include "support/test_support.h"

namespace sfx::test {
namespace {

namespace fs = std::filesystem;

// The one seed from which the TestBytes and StubImage inputs of this file are drawn, so a failing
// run can be replayed with the same bytes.
constexpr uint32_t kSeed = 1234;
// Given to SCOPED_TRACE in tests whose outcome rests on those bytes, so a failure report names the
// seed.
const std::string kSeedNote = "pseudo-random inputs from seed " + std::to_string(kSeed);

// Wraps `text` in single quotes for /bin/sh and turns each quote inside into '\'' (close, escaped
// quote, reopen); for example it's becomes 'it'\''s'. Every path and argument handed to
// std::system here goes through it, so blanks, '%', '=' and a leading '-' reach the program as one
// word.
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

// Paths as UTF-8 text, the form in which sfxpack's messages and JSON echo them, so expected
// strings can be built from them.
std::string Q(const fs::path& path) { return path.u8string(); }

// Outcome of one run: the exit status, or -1 when the shell did not exit normally, and the whole
// of stdout and stderr.
struct ToolRun {
  int exit = -1;
  std::string out, err;
};

// Runs sfxpack with `args` in the shell, after `prefix` (shell commands or
// variable settings) and before `suffix` (more redirections), with stdout
// and stderr caught in files of `dir`.
ToolRun Sfxpack(const fs::path& dir, const std::vector<std::string>& args,
                const std::string& prefix = "", const std::string& suffix = "") {
  // The program comes from the SFXPACK environment variable; without it the test is marked failed,
  // but the command still runs with a bare sfxpack looked up on PATH.
  const char* program = std::getenv("SFXPACK");
  EXPECT_NE(program, nullptr) << "SFXPACK is not set";
  // The prefix is pasted in front unquoted, so callers end it with a blank, "; " or "&& " (kEpoch,
  // "cd ... && ", "setsid -w ").
  std::string command = prefix + ShellQuote(program != nullptr ? program : "sfxpack");
  for (const std::string& arg : args) command += " " + ShellQuote(arg);
  // Both streams go to files rather than pipes, so even a whole setup written with "-o -" cannot
  // block the child; the suffix comes after these redirections, e.g. "< /dev/null".
  command += " > " + ShellQuote(Q(dir / "stdout.txt")) + " 2> " + ShellQuote(Q(dir / "stderr.txt"));
  if (!suffix.empty()) command += " " + suffix;
  // std::system runs the line through /bin/sh -c and returns a wait status; a process ended by a
  // signal maps to -1 below, never to a code a row could expect.
  const int status = std::system(command.c_str());
  ToolRun run;
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadText(dir / "stdout.txt");
  run.err = ReadText(dir / "stderr.txt");
  // The capture files are removed, so tests that compare FolderEntries(dir) before and after see
  // only what sfxpack left.
  fs::remove(dir / "stdout.txt");
  fs::remove(dir / "stderr.txt");
  return run;
}

// Text for failure messages, so a failed expectation shows the whole run.
std::string Describe(const ToolRun& run) {
  return "exit " + std::to_string(run.exit) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
}

// `bytes` with a PE header in front: a Windows program for `machine`, of
// the Windows GUI (2) or console (3) subsystem.
std::vector<uint8_t> WithPeHeader(std::vector<uint8_t> bytes, uint16_t machine = 0x014C,
                                  uint16_t subsystem = 2) {
  // Machine 0x8664 selects the wide PE32+ optional header; any other machine gets the PE32 layout.
  const bool wide = machine == 0x8664;
  // At least 0x200 bytes so every header write below stays in range; shorter input is padded with
  // zeros, and the first 0x180 bytes are cleared whatever they held.
  bytes.resize(std::max<size_t>(bytes.size(), 0x200));
  std::fill(bytes.begin(), bytes.begin() + 0x180, 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // e_lfanew at 0x3C points to the PE signature at 0x80; the COFF file header follows at 0x84 and
  // the optional header at 0x98 (0x84 plus its 20 bytes).
  PutUInt32(&bytes[0x3C], 0x80);
  std::copy_n("PE\0\0", 4, &bytes[0x80]);
  const auto put16 = [&bytes](size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
  };
  put16(0x84, machine);
  // The optional header's size and magic must agree: 0xF0 bytes with magic 0x20B for PE32+, 0xE0
  // with 0x10B for PE32.
  put16(0x94, wide ? 0xF0 : 0xE0);  // optional header size
  put16(0x98, wide ? 0x20B : 0x10B);
  // Subsystem lies 68 bytes into the optional header in both layouts.
  put16(0x98 + 68, subsystem);
  return bytes;
}

// The key table of a stub built with the public keys in `pems`, as it
// stands in the image: p, q, g and y of each slot back to back.
std::vector<uint8_t> KeyTableBytes(const std::vector<fs::path>& pems) {
  // Each key is copied as the raw bytes of its DsaPublicKey object, so the table has that struct's
  // layout and slot numbers follow the order of `pems`; a PEM that fails to parse marks the test
  // failed but still takes up its slot.
  std::vector<uint8_t> table;
  for (const fs::path& pem : pems) {
    DsaPublicKey key;
    EXPECT_TRUE(ParseDsaPublicKey(ReadText(pem), key).ok()) << pem;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&key);
    table.insert(table.end(), bytes, bytes + sizeof key);
  }
  return table;
}

// A stand-in for the stub: a 32-bit Windows GUI program holding the demo
// keys as its key table.
std::vector<uint8_t> DemoStub() {
  // A 4000-byte image from kSeed with a 32-bit GUI PE header over its start, then the table of the
  // four demo public keys, slots 0 to 3, appended behind it.
  std::vector<uint8_t> stub = WithPeHeader(StubImage(4000, kSeed, false));
  const std::vector<uint8_t> table = KeyTableBytes(
      {DemoKeyPath(0, false), DemoKeyPath(1, false), DemoKeyPath(2, false), DemoKeyPath(3, false)});
  stub.insert(stub.end(), table.begin(), table.end());
  return stub;
}

// The exact stderr text whenever a demo key signs or accepts; `what` is the phrase put first, "the
// setup is signed" from build or "it is signed" from verify.
std::string DemoWarning(int slot, const std::string& what) {
  return "sfxpack: warning: DEMO KEY: " + what + " with the demo key of slot " +
         std::to_string(slot) +
         ", whose private half is published: anyone can sign a setup that the stub accepts. Do "
         "not ship it; build the stub with your own keys (SFX_PUBLIC_KEYS)\n";
}

// Inputs of a small setup in `dir`.
struct Inputs {
  // Member initializers run before the constructor body, so the files written there hold exactly
  // these bytes and tests compare extracted output with them: a 40000-byte main program with a PE
  // header, 12000 and 3000 data bytes, and a short CR LF setup text.
  std::vector<uint8_t> main = WithPeHeader(TestBytes(40000, kSeed, true));
  std::vector<uint8_t> data = TestBytes(12000, kSeed + 1, true);
  std::vector<uint8_t> raw = TestBytes(3000, kSeed + 2, false);
  std::string text = "[setup]\r\nname=Demo\r\n";

  // Writes the stub and the four inputs into `dir` under the names BuildArgs refers to.
  explicit Inputs(const fs::path& dir) {
    WriteFileBytes(dir / "stub.bin", DemoStub());
    WriteFileBytes(dir / "main.exe", main);
    WriteFileBytes(dir / "data.dat", data);
    WriteFileBytes(dir / "raw.bin", raw);
    WriteFileText(dir / "setup.ini", text);
  }
};

// The build command line most tests use: the main program packed with lzma, data.dat as an lzma
// package, setup.ini as text, raw.bin stored as it is under the name renamed.bin, a name and
// command line, and the demo private key of slot 1; `output` is relative to `dir`.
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

// BuildArgs(dir, "setup.exe") with the value of `option` replaced.
std::vector<std::string> BuildArgsWith(const fs::path& dir, const std::string& option,
                                       const std::string& value) {
  // Only an option followed by a value is replaced, every occurrence of it; an option missing from
  // the list leaves the arguments as they are.
  std::vector<std::string> args = BuildArgs(dir, "setup.exe");
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) args[i + 1] = value;
  }
  return args;
}

// A fixed SOURCE_DATE_EPOCH as a shell prefix, with the trailing blank Sfxpack needs; with it the
// stored times are fixed and builds repeat byte for byte.
const std::string kEpoch = "SOURCE_DATE_EPOCH=1700000000 ";

// Builds the demo setup with a raw signature and with a text digest, then checks what list, verify
// and extract report and give back for each.
TEST(SfxpackCli, BuildListVerifyExtractRoundTrip) {
  SCOPED_TRACE(kSeedNote);
  // Each pass builds in its own case folder, so the raw-signature and digest setups and their
  // extracted files never meet.
  for (bool digest : {false, true}) {
    SCOPED_TRACE(digest ? "text digest" : "raw signature");
    const fs::path dir = CaseDir(digest ? "digest" : "raw");
    const Inputs inputs(dir);
    std::vector<std::string> args = BuildArgs(dir, "setup.exe");
    if (digest) args.push_back("--digest");
    ToolRun run = Sfxpack(dir, args, kEpoch);
    ASSERT_EQ(run.exit, 0) << Describe(run);
    // The size in the report must be that of the file on disk; the three stored files are
    // data.dat, setup.ini and renamed.bin, the main program not counted.
    const auto size = fs::file_size(dir / "setup.exe");
    EXPECT_EQ(run.out, "wrote '" + Q(dir / "setup.exe") + "': " + std::to_string(size) +
                           " bytes, 3 stored files, " +
                           (digest ? "text digest" : "raw signature (key slot 1)") + "\n");
    // No progress bar when stderr is no terminal; the demo key called out.
    EXPECT_EQ(run.err, DemoWarning(1, "the setup is signed"));

    // list shows each stored file under the SOURCE_DATE_EPOCH time and the main program's package
    // with its 40000 unpacked bytes from Inputs::main.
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
    // A digest proves only that nothing changed, so verify reports "authenticity  none" for it,
    // and for the raw signature the slot that accepted it.
    EXPECT_NE(run.out.find(digest ? "digest        matches"
                                  : "accepted by key slot 1 of this build's keys"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("authenticity  none") != std::string::npos, digest) << run.out;

    // extract writes the main program as setup.ovr beside the three stored files; without --unpack
    // data.dat stays a package and setup.ini keeps the block after its text, so only their
    // unpacked form or prefix is compared.
    run = Sfxpack(dir, {"extract", Q(dir / "setup.exe"), "-d", Q(dir / "out")});
    ASSERT_EQ(run.exit, 0) << Describe(run);
    EXPECT_EQ(FolderEntries(dir / "out"),
              (std::vector<std::string>{"data.dat", "renamed.bin", "setup.ini", "setup.ovr"}));
    EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "out" / "setup.ovr"), inputs.main));
    EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "out" / "renamed.bin"), inputs.raw));
    EXPECT_EQ(ReadText(dir / "out" / "setup.ini").rfind(inputs.text + "\r\nKVXSignA", 0), 0u);
    EXPECT_TRUE(SameBytes(Unpacked(ReadFileBytes(dir / "out" / "data.dat")), inputs.data));
    // The extracted file carries the stored SOURCE_DATE_EPOCH time, not the input's own time.
    EXPECT_EQ(WriteTimeOf(dir / "out" / "data.dat"), 1700000000);
  }
}

// Two builds with the same SOURCE_DATE_EPOCH are identical although data.dat's write time changes
// in between; a value that is no number refuses the build.
TEST(SfxpackCli, SourceDateEpochMakesBuildsIdentical) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  ASSERT_EQ(Sfxpack(dir, BuildArgs(dir, "a.exe"), kEpoch).exit, 0);
  // A different input time between the builds shows that the epoch, not the file's time, becomes
  // the stored time.
  SetWriteTime(dir / "data.dat", 1234567890);
  ASSERT_EQ(Sfxpack(dir, BuildArgs(dir, "b.exe"), kEpoch).exit, 0);
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "b.exe"), ReadFileBytes(dir / "a.exe")));

  // The environment is an input: exit 1, as for a time out of range.
  const ToolRun run = Sfxpack(dir, BuildArgs(dir, "c.exe"), "SOURCE_DATE_EPOCH=yesterday ");
  EXPECT_EQ(run.exit, 1) << Describe(run);
  EXPECT_NE(run.err.find("SOURCE_DATE_EPOCH is 'yesterday'"), std::string::npos) << run.err;
  // A bad environment value is a runtime refusal (exit 1, not the usage code 2), and the output is
  // not created.
  EXPECT_FALSE(fs::exists(dir / "c.exe"));
}

// Stored files are packed and signed on several threads; the setup does
// not depend on how many.
TEST(SfxpackCli, ThreadCountLeavesTheSetupAlone) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  fs::create_directories(dir / "many");
  // 24 files of 500 to 23431 bytes (500 + 997 × 23), the last TestBytes flag alternating, each
  // from its own seed.
  for (int i = 0; i < 24; ++i) {
    WriteFileBytes(dir / "many" / ("f" + std::to_string(100 + i) + ".dat"),
                   TestBytes(500 + 997 * i, kSeed + i, i % 2 == 0));
  }
  // Name of the first output; each later run is compared with it.
  std::string first;
  for (const char* jobs : {"1", "2", "7"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    std::vector<std::string> args = BuildArgs(dir, std::string("j") + jobs + ".exe");
    // Adds the folder as a second --pack and setup.ini a second time as text under another name,
    // so the setup holds 26 stored files in all.
    args.insert(args.end(), {"--pack", Q(dir / "many"), "--method", "lzma", "--text",
                             Q(dir / "setup.ini") + "=second.ini", "--jobs", jobs});
    const ToolRun run = Sfxpack(dir, args, kEpoch);
    ASSERT_EQ(run.exit, 0) << Describe(run);
    if (first.empty()) {
      first = std::string("j") + jobs + ".exe";
      continue;
    }
    EXPECT_TRUE(SameBytes(ReadFileBytes(dir / (std::string("j") + jobs + ".exe")),
                          ReadFileBytes(dir / first)));
  }
  // --jobs 0 lies outside 1 to 256 and ends with the usage code 2.
  const ToolRun run = Sfxpack(dir, {"build", "--jobs", "0"});
  EXPECT_EQ(run.exit, 2) << Describe(run);
  EXPECT_NE(run.err.find("--jobs must be a number from 1 to 256, not '0'"), std::string::npos);
}

// --unpack gives the original bytes of every input back, setup.ini without its block; then
// extract's refusals are checked.
TEST(SfxpackCli, ExtractUnpackGivesTheInputsBack) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  ASSERT_EQ(Sfxpack(dir, BuildArgs(dir, "setup.exe"), kEpoch).exit, 0);
  ToolRun run = Sfxpack(dir, {"extract", "--unpack", Q(dir / "setup.exe"), "-d", Q(dir / "out")});
  ASSERT_EQ(run.exit, 0) << Describe(run);
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "out" / "data.dat"), inputs.data));
  // With --unpack the text comes back without the block that signing appended to it.
  EXPECT_EQ(ReadText(dir / "out" / "setup.ini"), inputs.text);
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "out" / "renamed.bin"), inputs.raw));
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "out" / "setup.ovr"), inputs.main));
  EXPECT_EQ(WriteTimeOf(dir / "out" / "data.dat"), 1700000000);

  // A stored name with Latin-1 letters, which Windows also folds.
  std::vector<std::string> latin = BuildArgs(dir, "latin.exe");
  // Stores raw.bin once more under a name with two non-ASCII UTF-8 letters, for the case-folding
  // row below.
  latin.insert(latin.end(), {"--file", Q(dir / "raw.bin") + "=\xC3\xA9t\xC3\xA9.bin"});
  ASSERT_EQ(Sfxpack(dir, latin, kEpoch).exit, 0);

  struct Row {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::string message;
  };
  // extract refuses with exit 1 a target folder that exists without --force, and a --main-name
  // that clashes with a stored file, compared without regard to case, also for the non-ASCII
  // letters (the third row gives the upper-case bytes of the name stored above).
  const std::vector<Row> rows = {
      {"into a folder that exists",
       {"extract", Q(dir / "setup.exe"), "-d", Q(dir / "out")},
       1,
       "sfxpack: the folder '" + Q(dir / "out") + "' exists already; --force extracts into it"},
      {"main program under a stored file's name",
       {"extract", Q(dir / "setup.exe"), "-d", Q(dir / "new"), "--main-name", "DATA.DAT"},
       1,
       "--main-name DATA.DAT is the name of a stored file"},
      {"main program under a stored name in other case, Latin-1 letters too",
       {"extract", Q(dir / "latin.exe"), "-d", Q(dir / "new"), "--main-name",
        "\xC3\x89T\xC3\x89.BIN"},
       1,
       "is the name of a stored file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    run = Sfxpack(dir, row.args);
    EXPECT_EQ(run.exit, row.exit) << Describe(run);
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
  }
  // The refused runs leave no target folder, not even an empty one.
  EXPECT_FALSE(fs::exists(dir / "new"));
  // --force extracts over the earlier output in out.
  run = Sfxpack(dir, {"extract", "--force", Q(dir / "setup.exe"), "-d", Q(dir / "out")});
  EXPECT_EQ(run.exit, 0) << Describe(run);
  // Without --unpack the stored forms come back.
  EXPECT_TRUE(SameBytes(Unpacked(ReadFileBytes(dir / "out" / "data.dat")), inputs.data));
}

// Each malformed command line ends with exit 2, a message on stderr, nothing on stdout and no file
// created or removed.
TEST(SfxpackCli, WrongCommandLinesExitWithTwo) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  std::vector<std::string> noStub = BuildArgs(dir, "x.exe");
  // Drops "--stub" and its value (elements 1 and 2), so the stub is the only thing missing.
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
      {"build without --stub", noStub, "sfxpack: --stub is required\nTry 'sfxpack build --help'."},
      {"--method without --pack", strayMethod, "--method belongs right behind a --pack"},
      {"unknown method",
       {"build", "--main-method", "gzip"},
       "--main-method must be zlib or lzma, not 'gzip'"},
      {"unknown method of a --pack",
       {"build", "--pack", "x", "--method", "gzip"},
       "--method must be zlib, lzma or auto, not 'gzip'"},
      {"unknown option", {"build", "--fast"}, "unknown option '--fast'"},
      {"value missing", {"build", "--stub"}, "--stub needs a value"},
      {"flag with a value", {"build", "--digest=yes"}, "--digest takes no value"},
      {"list without a setup", {"list"}, "sfxpack: which setup file?\nTry 'sfxpack list --help'."},
      {"list of two", {"list", "a", "b"}, "unexpected argument 'b'"},
      {"keys without value", {"verify", "x.exe", "--keys"}, "--keys needs a value"},
      {"five key slots", {"verify", "x.exe", "--keys", "a;b;c;d;e"}, "there are four"},
      {"extract without -d", {"extract", "x.exe"}, "-d DIR is required"},
      {"sign both ways", {"sign", "--key", "k", "--text", "--digest", "f"}, "exclude each other"},
      {"sign without key", {"sign", "f"}, "--key is required"},
      {"single-valued option twice",
       {"build", "--stub", "a", "--stub", "b"},
       "sfxpack: --stub is given more than once"},
      {"-o twice", {"build", "-oa", "--output=b"}, "--output is given more than once"},
      {"keys twice", {"verify", "x.exe", "--keys", "a", "--keys", "b"}, "--keys is given more"},
      {"help for no command",
       {"help", "frob"},
       "sfxpack: unknown command 'frob'\nTry 'sfxpack help --help'."},
      {"pass phrase on the command line",
       {"sign", "--key", "k", "--passphrase", "secret", "f"},
       "unknown option '--passphrase'"},
      {"pass phrase variable that is no name",
       {"sign", "--key", "k", "--passphrase-env", "A=secret", "f"},
       "--passphrase-env needs the name of an environment variable"},
  };
  // Snapshot of the folder: no row may create or remove anything in it.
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

// '--' ends the options, so that an operand may start with '-'; -V is
// --version.
TEST(SfxpackCli, DashDashEndsTheOptions) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  ASSERT_EQ(Sfxpack(dir, BuildArgs(dir, "setup.exe"), kEpoch).exit, 0);
  fs::copy_file(dir / "setup.exe", dir / "-dash.exe");
  // The rows name an operand starting with '-' relative to dir, so the shell first changes into
  // it.
  const std::string inDir = "cd " + ShellQuote(Q(dir)) + " && ";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int exit;
    const char* output;  // on stdout, or on stderr when exit is not 0
  };
  // The -q row expects empty output, which find always locates, so only its exit status counts.
  const std::vector<Row> rows = {
      {"operand after --", {"verify", "--", "-dash.exe"}, 0, "result        accepted"},
      {"options before --", {"verify", "-q", "--", "-dash.exe"}, 0, ""},
      {"operand like an option", {"verify", "-dash.exe"}, 2, "unknown option '-dash.exe'"},
      {"a second operand after --", {"list", "--", "-dash.exe", "b"}, 2, "unexpected argument 'b'"},
      {"-V", {"-V"}, 0, "sfxpack 1.0\nbuilt-in keys"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolRun run = Sfxpack(dir, row.args, inDir);
    EXPECT_EQ(run.exit, row.exit) << Describe(run);
    EXPECT_NE((row.exit == 0 ? run.out : run.err).find(row.output), std::string::npos)
        << Describe(run);
  }
}

// For the bare tool and each command, --help exits 0, puts its usage line first on stdout and
// writes nothing on stderr.
TEST(SfxpackCli, HelpForEveryCommand) {
  const fs::path dir = CaseDir();
  // The empty command stands for sfxpack --help alone, whose usage line reads "<command>".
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

// help COMMAND prints the same text as COMMAND --help, and bare help lists each command.
TEST(SfxpackCli, HelpCommandMatchesTheHelpOption) {
  const fs::path dir = CaseDir();
  for (const char* command : {"build", "list", "verify", "extract", "sign", "codesign"}) {
    SCOPED_TRACE(command);
    const ToolRun viaHelp = Sfxpack(dir, {"help", command});
    const ToolRun viaOption = Sfxpack(dir, {command, "--help"});
    EXPECT_EQ(viaHelp.exit, 0) << Describe(viaHelp);
    EXPECT_EQ(viaHelp.out, viaOption.out);
    // Every option of the command is described in the generated list.
    EXPECT_NE(viaHelp.out.find("--help"), std::string::npos) << viaHelp.out;
  }
  const ToolRun list = Sfxpack(dir, {"help"});
  EXPECT_EQ(list.exit, 0) << Describe(list);
  // Each command must open a line indented by two blanks and be followed by a blank, so a name
  // that merely occurs inside some description does not count.
  for (const char* command : {"build", "list", "verify", "extract", "sign", "codesign"})
    EXPECT_NE(list.out.find(std::string("\n  ") + command + " "), std::string::npos) << list.out;
}

// "-o -" writes the setup to the standard output, whole or not at all, and
// the report goes to stderr; a setup or an input that is a pipe is refused
// by name, as is a stored file's failure with the host's own words.
TEST(SfxpackCli, StandardStreamsAndPipes) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  ASSERT_EQ(Sfxpack(dir, BuildArgs(dir, "a.exe"), kEpoch).exit, 0);
  // The "unused" output name, the last element, is replaced by "-" at once.
  std::vector<std::string> toStdout = BuildArgs(dir, "unused");
  toStdout.back() = "-";
  ToolRun run = Sfxpack(dir, toStdout, kEpoch);
  ASSERT_EQ(run.exit, 0) << run.err;
  // The setup on stdout must equal byte for byte the one built into a.exe with the same options
  // and epoch.
  EXPECT_TRUE(SameBytes(std::vector<uint8_t>(run.out.begin(), run.out.end()),
                        ReadFileBytes(dir / "a.exe")));
  EXPECT_NE(run.err.find("wrote the standard output: 3 stored files"), std::string::npos)
      << run.err;
  // A failed build writes nothing there, and leaves no temporary file.
  toStdout[std::find(toStdout.begin(), toStdout.end(), "--key") - toStdout.begin() + 1] =
      Q(dir / "raw.bin");
  const std::string tmp = Q(dir / "tmp");
  fs::create_directories(tmp);
  // TMPDIR names an empty folder, so a temporary file the failed build left would show in it.
  run = Sfxpack(dir, toStdout, kEpoch + "TMPDIR=" + ShellQuote(tmp) + " ");
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(FolderEntries(tmp).empty());

  // sign -o - likewise: the signed file on stdout, the input untouched.
  run = Sfxpack(dir, {"sign", "--digest", Q(dir / "setup.ini"), "-o", "-"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out.rfind(inputs.text + "\r\nKVX_MD5a", 0), 0u) << run.out;
  EXPECT_EQ(ReadText(dir / "setup.ini"), inputs.text);

  // A named pipe with no writer: opening it for reading would block, so a row passes only if
  // sfxpack refuses it without opening it.
  ASSERT_EQ(::mkfifo(Q(dir / "fifo").c_str(), 0600), 0);
  std::vector<std::string> pipedInput = BuildArgs(dir, "b.exe");
  // The fifo goes in as a stored --file before the final "-o OUTPUT" pair.
  pipedInput.insert(pipedInput.end() - 2, {"--file", Q(dir / "fifo") + "=late.bin"});
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"list of stdin", {"list", "-"}, "cannot read a setup from a pipe ('-')"},
      {"verify of a fifo", {"verify", Q(dir / "fifo")}, "cannot read a setup from a pipe ('"},
      {"extract of a fifo",
       {"extract", Q(dir / "fifo"), "-d", Q(dir / "out")},
       "cannot read a setup from a pipe ('"},
      {"a stored file from a fifo", pipedInput, "cannot read the --file input from a pipe ('"},
      {"sign of stdin", {"sign", "--digest", "-"}, "cannot read the file to sign from a pipe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The fifo is never opened: nothing would write to it.
    run = Sfxpack(dir, row.args, "", "< /dev/null");
    EXPECT_EQ(run.exit, 1) << Describe(run);
    // Each message must open stderr, behind the "sfxpack: " prefix.
    EXPECT_EQ(run.err.rfind("sfxpack: " + row.message, 0), 0u) << run.err;
  }
  EXPECT_FALSE(fs::exists(dir / "b.exe"));
  EXPECT_FALSE(fs::exists(dir / "out"));

  // A write that fails in the stub's own reader names the host's reason.
  fs::create_directories(dir / "x" / "data.dat");
  run = Sfxpack(dir, {"extract", "--force", Q(dir / "a.exe"), "-d", Q(dir / "x")});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.err, "sfxpack: cannot write '" + Q(dir / "x" / "data.dat") + "': Is a directory\n");
  // The same for the main program, which extract writes as setup.ovr.
  fs::create_directories(dir / "y" / "setup.ovr");
  run = Sfxpack(dir, {"extract", "--force", Q(dir / "a.exe"), "-d", Q(dir / "y")});
  EXPECT_EQ(run.err,
            "sfxpack: cannot write '" + Q(dir / "y" / "setup.ovr") + "': Is a directory\n");
}

// The joined -oFILE and --output=FILE spellings give the same bytes as "-o FILE".
TEST(SfxpackCli, OutputOptionSpellingsWriteTheSameSetup) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  std::vector<std::string> base = BuildArgs(dir, "a.exe");
  ASSERT_EQ(Sfxpack(dir, base, kEpoch).exit, 0);
  // BuildArgs ends with "-o" and its path, so dropping two elements leaves the command without an
  // output.
  base.resize(base.size() - 2);  // without "-o OUTPUT"
  for (const std::string& spelling : {"-o" + Q(dir / "b.exe"), "--output=" + Q(dir / "b.exe")}) {
    SCOPED_TRACE(spelling);
    std::vector<std::string> args = base;
    args.push_back(spelling);
    const ToolRun run = Sfxpack(dir, args, kEpoch);
    ASSERT_EQ(run.exit, 0) << Describe(run);
    EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "b.exe"), ReadFileBytes(dir / "a.exe")));
    // Removed so the next spelling writes a new file.
    fs::remove(dir / "b.exe");
  }
}

// Each failing build names its cause on one line of stderr, exits 1, and leaves the folder and the
// earlier setup.exe as they were.
TEST(SfxpackCli, FailuresSayWhatAndLeaveNothingBehind) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  WriteFileText(dir / "junk.pem", "not a key\n");
  // An earlier setup.exe that a failed build must neither replace nor truncate.
  WriteFileText(dir / "setup.exe", "the old setup");
  const auto with = [&](const std::string& option, const std::string& value) {
    return BuildArgsWith(dir, option, value);
  };
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // The slot 3 row: a raw signature is checked by the stub with slots 1, 0 and 2 only (see
  // VerifySingleSignedFiles), so build refuses that key.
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
    // Exactly one line: the cause, and nothing after it.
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
  // Neither the partly written output nor a temporary file remains.
  EXPECT_EQ(FolderEntries(dir), before);
  EXPECT_TRUE(ReadText(dir / "setup.exe") == "the old setup");
}

TEST(SfxpackCli, VerifyRefusesAFlippedByte) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  ASSERT_EQ(Sfxpack(dir, BuildArgs(dir, "setup.exe"), kEpoch).exit, 0);
  std::vector<uint8_t> setup = ReadFileBytes(dir / "setup.exe");
  // Flipping the top bit of the middle byte lands in the bytes the raw signature covers, so no
  // built-in slot accepts it any more.
  setup[setup.size() / 2] ^= 0x80;
  WriteFileBytes(dir / "bad.exe", setup);
  const ToolRun run = Sfxpack(dir, {"verify", Q(dir / "bad.exe")});
  EXPECT_EQ(run.exit, 1) << Describe(run);
  EXPECT_EQ(run.err.rfind("sfxpack: '" + Q(dir / "bad.exe") +
                              "' is refused: its raw signature is accepted by none",
                          0),
            0u)
      << run.err;
  // No line of stdout ends in "accepted".
  EXPECT_EQ(run.out.find("accepted\n"), std::string::npos) << run.out;

  const ToolRun extract = Sfxpack(dir, {"extract", Q(dir / "bad.exe"), "-d", Q(dir / "out")});
  EXPECT_EQ(extract.exit, 1) << Describe(extract);
  // extract refuses the same file and creates no target folder.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A setup signed with a key outside the built-in table: build refuses it unless
// --allow-foreign-key is given, verify refuses it with the built-in keys and accepts it when
// --keys gives its public key.
TEST(SfxpackCli, VerifyWithGivenPublicKeys) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  std::vector<std::string> args = BuildArgs(dir, "setup.exe");
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--key") args[i + 1] = Q(ForeignKeyPath(true));
  }
  ToolRun run = Sfxpack(dir, args, kEpoch);
  EXPECT_EQ(run.exit, 1) << Describe(run);
  // The refusal names the option that overrides it, and no setup is written.
  EXPECT_NE(run.err.find("--allow-foreign-key builds it anyway"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir / "setup.exe"));

  args.push_back("--allow-foreign-key");
  run = Sfxpack(dir, args, kEpoch);
  ASSERT_EQ(run.exit, 0) << Describe(run);
  // Two warnings in this order: the key is in none of this build's slots, then, by its SHA256
  // fingerprint, in no slot of the stub's own table.
  EXPECT_EQ(run.err.rfind(
                "sfxpack: warning: the key belongs to none of this build's key slots: this build's "
                "stub will refuse the setup\nsfxpack: warning: the key (SHA256:",
                0),
            0u)
      << run.err;
  EXPECT_NE(run.err.find("is in no slot of the key table of the stub"), std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("raw signature (foreign key)"), std::string::npos) << run.out;

  run = Sfxpack(dir, {"verify", Q(dir / "setup.exe")});
  EXPECT_EQ(run.exit, 1) << Describe(run);
  EXPECT_NE(run.err.find("of this build"), std::string::npos) << run.err;

  // Two empty fields leave slots 0 and 1 unset and put the foreign public key in slot 2.
  run = Sfxpack(dir, {"verify", Q(dir / "setup.exe"), "--keys", ";;" + Q(ForeignKeyPath(false))});
  EXPECT_EQ(run.exit, 0) << Describe(run);
  EXPECT_NE(run.out.find("accepted by key slot 2 of the given keys"), std::string::npos) << run.out;

  // Demo keys in slots 0 and 1 do not accept it; the message lists the slots in the order 1, 0, 2.
  run = Sfxpack(dir, {"verify", Q(dir / "setup.exe"),
                      "--keys=" + Q(DemoKeyPath(0, false)) + ";" + Q(DemoKeyPath(1, false))});
  EXPECT_EQ(run.exit, 1) << Describe(run);
  EXPECT_NE(run.err.find("of the keys of slot 1, 0 and 2 given"), std::string::npos) << run.err;

  // The private PEM where --keys wants public ones is refused with the marker it looked for.
  run = Sfxpack(dir, {"verify", Q(dir / "setup.exe"), "--keys", Q(DemoKeyPath(0, true))});
  EXPECT_EQ(run.exit, 1) << Describe(run);
  EXPECT_EQ(run.err, "sfxpack: cannot read key file '" + Q(DemoKeyPath(0, true)) +
                         "': no PEM public key (\"BEGIN PUBLIC KEY\") found\n");
}

// --version lists each built-in slot with the SHA256 of its DER public key, as OpenSSL computes
// it, and a DEMO KEY mark.
TEST(SfxpackCli, VersionNamesTheBuiltInKeysAsOpenSslDoes) {
  const char* openssl = std::getenv("SFX_OPENSSL");
  if (openssl == nullptr) GTEST_SKIP() << "OpenSSL's command line is not available to this build";
  const fs::path dir = CaseDir();
  const ToolRun run = Sfxpack(dir, {"--version"});
  ASSERT_EQ(run.exit, 0) << Describe(run);
  // This build's keys are the demo keys (the default of SFX_PUBLIC_KEYS).
  for (uint32_t slot = 0; slot < 4; ++slot) {
    SCOPED_TRACE(slot);
    // pkey -pubin -outform DER writes the SubjectPublicKeyInfo; dgst -sha256 -r prints the hex
    // digest first, so its first 64 characters are the fingerprint sfxpack must show.
    const std::string command = ShellQuote(openssl) + " pkey -pubin -in " +
                                ShellQuote(Q(DemoKeyPath(slot, false))) + " -outform DER | " +
                                ShellQuote(openssl) + " dgst -sha256 -r > " +
                                ShellQuote(Q(dir / "digest.txt"));
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string digest = ReadText(dir / "digest.txt").substr(0, 64);
    EXPECT_NE(run.out.find("slot " + std::to_string(slot) + "  SHA256:" + digest + "  DEMO KEY"),
              std::string::npos)
        << run.out;
  }
}

// A setup signed with a key this build does not know: every command that
// checks takes the keys to check against from --keys.
TEST(SfxpackCli, KeysOptionOnEveryCheckingCommand) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  // A stub built with the foreign key in slot 1.
  std::vector<uint8_t> stub = WithPeHeader(StubImage(4000, kSeed, false));
  // A table holding the foreign public key alone, appended as DemoStub appends the demo table.
  const std::vector<uint8_t> table = KeyTableBytes({ForeignKeyPath(false)});
  stub.insert(stub.end(), table.begin(), table.end());
  WriteFileBytes(dir / "stub.bin", stub);
  std::vector<std::string> args = BuildArgs(dir, "setup.exe");
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--key") args[i + 1] = Q(ForeignKeyPath(true));
  }
  args.push_back("--allow-foreign-key");
  ToolRun run = Sfxpack(dir, args, kEpoch);
  ASSERT_EQ(run.exit, 0) << Describe(run);
  // The stub holds the key: only this build's table is foreign to it.
  EXPECT_EQ(run.err.find("key table of the stub"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("DEMO KEY"), std::string::npos) << run.err;

  // An empty first field, so the foreign public key is given as slot 1.
  const std::string keys = "--keys=;" + Q(ForeignKeyPath(false));
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::string expected;  // in stdout
  };
  // list reports who signed without refusing, exit 0 even with this build's keys; extract refuses
  // with this build's keys and extracts with the given ones.
  const std::vector<Row> rows = {
      {"list, this build's keys",
       {"list", Q(dir / "setup.exe")},
       0,
       "signed by     none of this build's keys"},
      {"list, given keys",
       {"list", Q(dir / "setup.exe"), keys},
       0,
       "signed by     key slot 1 of the given keys, SHA256:"},
      {"verify, given keys",
       {"verify", Q(dir / "setup.exe"), keys},
       0,
       "accepted by key slot 1 of the given keys"},
      {"extract, this build's keys", {"extract", Q(dir / "setup.exe"), "-d", Q(dir / "a")}, 1, ""},
      {"extract, given keys",
       {"extract", Q(dir / "setup.exe"), "-d", Q(dir / "b"), keys},
       0,
       "extracted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    run = Sfxpack(dir, row.args);
    EXPECT_EQ(run.exit, row.exit) << Describe(run);
    EXPECT_NE(run.out.find(row.expected), std::string::npos) << run.out;
  }
  // The refused extract leaves no folder.
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "b" / "setup.ovr"), inputs.main));
}

// Every command that meets a demo key says so: build and verify with the stderr warning, verify
// and list in their report as well.
TEST(SfxpackCli, DemoKeysAreCalledOut) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  ToolRun run = Sfxpack(dir, BuildArgs(dir, "setup.exe"), kEpoch);
  ASSERT_EQ(run.exit, 0) << Describe(run);
  EXPECT_EQ(run.err, DemoWarning(1, "the setup is signed"));
  run = Sfxpack(dir, {"verify", Q(dir / "setup.exe")});
  EXPECT_EQ(run.exit, 0) << Describe(run);
  EXPECT_EQ(run.err, DemoWarning(1, "it is signed"));
  EXPECT_NE(run.out.find("key           a demo key\n"), std::string::npos) << run.out;
  run = Sfxpack(dir, {"list", Q(dir / "setup.exe")});
  EXPECT_NE(run.out.find("(a DEMO key)"), std::string::npos) << run.out;
}

// Inputs that cannot make a working setup are refused before anything is
// written.
TEST(SfxpackCli, BuildRefusesUnfitInputsBeforeWriting) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  // A 64-bit machine and a console subsystem written over the demo stub's header, each unfit as a
  // stub.
  WriteFileBytes(dir / "stub64.bin", WithPeHeader(DemoStub(), 0x8664));
  WriteFileBytes(dir / "console.bin", WithPeHeader(DemoStub(), 0x014C, 3));
  WriteFileText(dir / "notes.txt", "not a program\n");
  // A second name for data.dat's file; the output check must see through it.
  fs::create_hard_link(dir / "data.dat", dir / "link.dat");
  const auto with = [&](const std::string& option, const std::string& value) {
    return BuildArgsWith(dir, option, value);
  };
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::string message;
  };
  // The last row names built.exe, which is built just below before the snapshot; the messages name
  // the output and which input it is, or why the stub or main program is unfit.
  const std::vector<Row> rows = {
      {"output is the stub", with("-o", Q(dir / "stub.bin")), 1,
       "the output '" + Q(dir / "stub.bin") + "' is the input '" + Q(dir / "stub.bin") +
           "' (--stub)"},
      {"output is the main program", with("-o", Q(dir / "main.exe")), 1, "(--main)"},
      {"output is a stored file by another name", with("-o", Q(dir / "link.dat")), 1,
       "is the input '" + Q(dir / "data.dat") + "' (--pack)"},
      {"stub is text", with("--stub", Q(dir / "notes.txt")), 1,
       "sfxpack: the stub '" + Q(dir / "notes.txt") +
           "' is not a 32-bit Windows GUI program (no PE header)"},
      {"stub is 64-bit", with("--stub", Q(dir / "stub64.bin")), 1, "(not built for 32-bit x86)"},
      {"stub is a console program", with("--stub", Q(dir / "console.bin")), 1,
       "(not a GUI program)"},
      {"main program is text", with("--main", Q(dir / "notes.txt")), 1,
       "sfxpack: the main program '" + Q(dir / "notes.txt") +
           "' is not a Windows program (no PE header)"},
      {"stub is a built setup", with("--stub", Q(dir / "built.exe")), 1,
       "sfxpack: the stub '" + Q(dir / "built.exe") + "' is a built setup"},
  };
  // Built before the snapshot, so built.exe belongs to `before` and each refused row must leave
  // the folder exactly so.
  ASSERT_EQ(Sfxpack(dir, BuildArgs(dir, "built.exe"), kEpoch).exit, 0);
  const std::vector<std::string> before = FolderEntries(dir);
  const std::vector<uint8_t> stub = ReadFileBytes(dir / "stub.bin");
  const std::vector<uint8_t> data = ReadFileBytes(dir / "data.dat");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolRun run = Sfxpack(dir, row.args, kEpoch);
    EXPECT_EQ(run.exit, row.exit) << Describe(run);
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    EXPECT_EQ(FolderEntries(dir), before);
  }
  // A refused build that wrote onto one of its inputs would show here, byte for byte.
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "stub.bin"), stub));
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "data.dat"), data));
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "main.exe"), inputs.main));

  // A code-signed stub is built on, with a warning: its signature would
  // cover none of the setup.
  std::vector<uint8_t> signedStub = DemoStub();
  // NumberOfRvaAndSizes, 92 bytes into the PE32 optional header: 16 entries make room for the
  // certificate-table entry.
  PutUInt32(&signedStub[0x98 + 92], 16);      // data directories
  // Data directory 4, the certificate table, 128 bytes into the optional header: file offset
  // 0x180, just past the header bytes WithPeHeader cleared, and 8 bytes long.
  PutUInt32(&signedStub[0x98 + 128], 0x180);  // certificate table: offset
  PutUInt32(&signedStub[0x98 + 132], 8);      // and size
  WriteFileBytes(dir / "signed-stub.bin", signedStub);
  const ToolRun run = Sfxpack(dir, with("--stub", Q(dir / "signed-stub.bin")), kEpoch);
  EXPECT_EQ(run.exit, 0) << Describe(run);
  EXPECT_NE(run.err.find("sfxpack: warning: the stub '" + Q(dir / "signed-stub.bin") +
                         "' carries a code signature"),
            std::string::npos)
      << run.err;
}

// The JSON of list and verify, read back as a script would.
TEST(SfxpackCli, JsonOutputForScripts) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  ASSERT_EQ(Sfxpack(dir, BuildArgs(dir, "setup.exe"), kEpoch).exit, 0);
  ToolRun run = Sfxpack(dir, {"list", "--json", Q(dir / "setup.exe")});
  ASSERT_EQ(run.exit, 0) << Describe(run);
  // parse throws on malformed JSON, which fails the test with the exception.
  const nlohmann::json list = nlohmann::json::parse(run.out);
  EXPECT_EQ(list["schema"], 2);
  EXPECT_EQ(list["tool"], "sfxpack 1.0");
  // The JSON size is the byte count of the file on disk.
  EXPECT_EQ(list["size"], fs::file_size(dir / "setup.exe"));
  EXPECT_EQ(list["block"]["kind"], "raw-signature");
  EXPECT_EQ(list["sfxName"], "Demo");
  EXPECT_EQ(list["commandLine"], "/S %SFXNAME%");
  EXPECT_EQ(list["mainProgram"]["package"]["method"], "lzma");
  EXPECT_EQ(list["mainProgram"]["package"]["unpackedSize"], inputs.main.size());
  EXPECT_EQ(list["signingKey"]["slot"], 1);
  EXPECT_EQ(list["signingKey"]["demo"], true);
  EXPECT_EQ(list["ok"], true);
  struct Row {
    const char* name;
    const char* form;
    const char* method;  // of a package, or null
    size_t unpacked;
  };
  // Files appear in command-line order: the --pack, the --text, then the --file.
  const Row rows[] = {
      {"data.dat", "package", "lzma", inputs.data.size()},
      {"setup.ini", "text", nullptr, 0},
      {"renamed.bin", "file", nullptr, 0},
  };
  ASSERT_EQ(list["files"].size(), 3u) << run.out;
  for (size_t i = 0; i < 3; ++i) {
    const Row& row = rows[i];
    const nlohmann::json& file = list["files"][i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(file["name"], row.name);
    EXPECT_EQ(file["form"], row.form);
    EXPECT_EQ(file["time"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(file["timeSeconds"], 1700000000);
    // A text or plain stored file has a null package.
    if (row.method == nullptr) {
      EXPECT_TRUE(file["package"].is_null());
    } else {
      EXPECT_EQ(file["package"]["method"], row.method);
      EXPECT_EQ(file["package"]["unpackedSize"], row.unpacked);
    }
  }

  // -q leaves the JSON alone; a refused setup says why in it as well.
  run = Sfxpack(dir, {"verify", "-q", "--json", Q(dir / "setup.exe")});
  ASSERT_EQ(run.exit, 0) << Describe(run);
  nlohmann::json verify = nlohmann::json::parse(run.out);
  EXPECT_EQ(verify["verdict"], "accepted");
  EXPECT_EQ(verify["authenticity"], "signed");
  EXPECT_EQ(verify["signingKey"]["slot"], 1);
  EXPECT_EQ(verify["storedFiles"], 3);
  // The one warning is the demo key's, held without the "sfxpack: warning: " prefix and line end
  // that stderr adds.
  ASSERT_EQ(verify["warnings"].size(), 1u) << run.out;  // the demo key
  EXPECT_EQ("sfxpack: warning: " + verify["warnings"][0].get<std::string>() + "\n",
            DemoWarning(1, "it is signed"));
  std::vector<uint8_t> bytes = ReadFileBytes(dir / "setup.exe");
  // Flipping the low bit of the middle byte is enough to refuse the raw signature.
  bytes[bytes.size() / 2] ^= 1;
  WriteFileBytes(dir / "bad.exe", bytes);
  run = Sfxpack(dir, {"verify", "--json", Q(dir / "bad.exe")});
  EXPECT_EQ(run.exit, 1) << Describe(run);
  verify = nlohmann::json::parse(run.out);
  EXPECT_EQ(verify["verdict"], "refused");
  EXPECT_EQ(verify["ok"], false);
  EXPECT_NE(verify["error"].get<std::string>().find("is refused"), std::string::npos);
  EXPECT_EQ(verify["code"], 1006);  // what the stub ends with

  // A failure is a document too, with a code and no facts that were not
  // found out.
  WriteFileText(dir / "bad-key.pem", "not a key\n");
  struct Failing {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  // Missing setups and unusable key files, in list and verify: each still prints a JSON document
  // on stdout.
  const std::vector<Failing> failures = {
      {"verify, no such file",
       {"verify", "--json", Q(dir / "missing.exe")},
       "cannot read '" + Q(dir / "missing.exe") + "'"},
      {"list, no such file",
       {"list", "--json", Q(dir / "missing.exe")},
       "cannot read '" + Q(dir / "missing.exe") + "'"},
      {"verify, no such key file",
       {"verify", "--json", "--keys", Q(dir / "missing.pem"), Q(dir / "setup.exe")},
       Q(dir / "missing.pem")},
      {"list, a key file that is no key",
       {"list", "--json", "--keys", Q(dir / "bad-key.pem"), Q(dir / "setup.exe")},
       Q(dir / "bad-key.pem")},
  };
  for (const Failing& row : failures) {
    SCOPED_TRACE(row.name);
    run = Sfxpack(dir, row.args);
    EXPECT_EQ(run.exit, 1) << Describe(run);
    // Parsing without exceptions turns broken JSON into a discarded value, so is_object below
    // reports it with the run instead of throwing.
    const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << Describe(run);
    EXPECT_EQ(doc["schema"], 2);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_NE(doc["code"], 0);
    EXPECT_NE(doc["error"].get<std::string>().find(row.error), std::string::npos) << run.out;
    // Facts not found out stay null, not zero or empty.
    EXPECT_TRUE(doc["size"].is_null()) << run.out;
    EXPECT_TRUE(doc["block"].is_null()) << run.out;
    if (row.args[0] == "verify") {
      EXPECT_TRUE(doc["what"].is_null()) << run.out;
      EXPECT_TRUE(doc["verdict"].is_null()) << run.out;
    }
    EXPECT_TRUE(doc["warnings"].is_array()) << run.out;
  }
}

// -q empties stdout of build, verify and list; -v adds detail lines; both together are a usage
// error.
TEST(SfxpackCli, QuietAndVerbose) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out;  // stdout, or a line in it
    bool exact;
  };
  const std::vector<std::string> build = BuildArgs(dir, "setup.exe");
  std::vector<std::string> quietBuild = build, verboseBuild = build;
  quietBuild.push_back("-q");
  verboseBuild.push_back("--verbose");
  const std::vector<Row> rows = {
      {"build -q", quietBuild, "", true},
      {"build -v", verboseBuild, "stored '" + Q(dir / "raw.bin") + "' as 'renamed.bin', as it is\n",
       false},
      {"verify -q", {"verify", "-q", Q(dir / "setup.exe")}, "", true},
      {"verify -v", {"verify", "-v", Q(dir / "setup.exe")}, "2023-11-14 22:13:20  data.dat", false},
      {"list -q", {"list", "--quiet", Q(dir / "setup.exe")}, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolRun run = Sfxpack(dir, row.args, kEpoch);
    EXPECT_EQ(run.exit, 0) << Describe(run);
    // A quiet run must print nothing at all; a verbose one must contain the given line.
    if (row.exact)
      EXPECT_EQ(run.out, row.out);
    else
      EXPECT_NE(run.out.find(row.out), std::string::npos) << run.out;
  }
  // -q with -v ends with exit 2.
  const ToolRun both = Sfxpack(dir, {"list", "-q", "-v", Q(dir / "setup.exe")});
  EXPECT_EQ(both.exit, 2) << Describe(both);
  EXPECT_NE(both.err.find("-q and -v exclude each other"), std::string::npos) << both.err;
}

// What each way of naming stored files stores, or why it is refused.
TEST(SfxpackCli, StoredFilesFromFoldersAndNames) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  fs::create_directories(dir / "flat");
  // Three names differing in case, for the sort order checked below.
  for (const char* name : {"b.txt", "a.txt", "C.txt"}) WriteFileText(dir / "flat" / name, name);
  fs::create_directories(dir / "deep" / "sub");
  WriteFileText(dir / "deep" / "top.txt", "x");
  WriteFileText(dir / "k=v.txt", "kv");
  // A minimal build without stored files; each row appends its own.
  const std::vector<std::string> base = {"build",
                                         "--stub",
                                         Q(dir / "stub.bin"),
                                         "--main",
                                         Q(dir / "main.exe"),
                                         "--key",
                                         Q(DemoKeyPath(1, true)),
                                         "-o",
                                         Q(dir / "setup.exe")};
  struct Row {
    const char* name;
    std::vector<std::string> stored;
    int exit;
    std::vector<std::string> names;  // stored names in order, when built
    std::string message;             // in stderr, when refused
  };
  // A folder's files sort by byte value, so "C.txt" (0x43) precedes "a.txt" (0x61). k=v.txt exists
  // and is stored under its whole name; raw.bin=x=y.bin stores raw.bin as x=y.bin. An empty NAME
  // is a usage error (exit 2); a missing file or unfit folder is exit 1.
  const std::vector<Row> rows = {
      {"a folder, sorted by name",
       {"--pack", Q(dir / "flat"), "--method", "lzma"},
       0,
       {"C.txt", "a.txt", "b.txt"},
       ""},
      {"a file whose name holds '='", {"--file", Q(dir / "k=v.txt")}, 0, {"k=v.txt"}, ""},
      {"a NAME holding '='", {"--file", Q(dir / "raw.bin") + "=x=y.bin"}, 0, {"x=y.bin"}, ""},
      {"an empty NAME", {"--file", Q(dir / "raw.bin") + "="}, 2, {}, "the NAME after '=' is empty"},
      {"a missing file with '='",
       {"--file", Q(dir / "nope") + "=b.txt"},
       1,
       {},
       "sfxpack: cannot read '" + Q(dir / "nope") + "=b.txt': No such file or directory (nor '" +
           Q(dir / "nope") + "', as PATH=NAME would read it)"},
      {"a folder with a sub-folder",
       {"--file", Q(dir / "deep")},
       1,
       {},
       "sfxpack: the folder '" + Q(dir / "deep") +
           "' holds the folder 'sub': the stub creates no sub-folders"},
      {"a folder with a NAME", {"--file", Q(dir / "flat") + "=x"}, 1, {}, "it takes no =NAME"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = base;
    args.insert(args.end(), row.stored.begin(), row.stored.end());
    // Removed first, so a refused row can show that it wrote no setup.
    fs::remove(dir / "setup.exe");
    ToolRun run = Sfxpack(dir, args, kEpoch);
    EXPECT_EQ(run.exit, row.exit) << Describe(run);
    if (row.exit != 0) {
      EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(dir / "setup.exe"));
      continue;
    }
    run = Sfxpack(dir, {"list", "--json", Q(dir / "setup.exe")});
    const nlohmann::json list = nlohmann::json::parse(run.out);
    std::vector<std::string> names;
    for (const auto& file : list["files"]) names.push_back(file["name"]);
    EXPECT_EQ(names, row.names);
    // Each file of a --pack with --method lzma carries that method.
    if (row.stored[0] == "--pack") {
      for (const auto& file : list["files"]) EXPECT_EQ(file["package"]["method"], "lzma");
    }
  }
}

// --method auto: in a folder of mixed files, what does not pack lands as it
// is and the rest as packages, the same from a description file and
// whatever the thread count; -v and list tell which form each file got.
TEST(SfxpackCli, PackOrStoreChoosesPerFile) {
  SCOPED_TRACE(kSeedNote);
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  fs::create_directories(dir / "mixed");
  // 150000 bytes which, by the -v report expected below, lzma would not shrink by 1%.
  WriteFileBytes(dir / "mixed" / "noise.bin", TestBytes(150000, kSeed + 30, false));
  std::string notes;
  // Numbered CR LF lines until at least 150000 bytes, which the report expects to land as a
  // package.
  for (int i = 0; notes.size() < 150000; ++i)
    notes += "line " + std::to_string(i) + ": the setup copies its files\r\n";
  WriteFileText(dir / "mixed" / "notes.txt", notes);
  // No -o, -v or -j: each run adds its own.
  const std::vector<std::string> base = {
      "build", "--stub", Q(dir / "stub.bin"), "--main", Q(dir / "main.exe"), "--key",
      Q(DemoKeyPath(1, true)), "--pack", Q(dir / "mixed"), "--method", "auto"};
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("jobs ") + jobs);
    std::vector<std::string> args = base;
    args.insert(args.end(), {"-v", "-j", jobs, "-o", Q(dir / (std::string("j") + jobs + ".exe"))});
    const ToolRun run = Sfxpack(dir, args, kEpoch);
    ASSERT_EQ(run.exit, 0) << Describe(run);
    // The -v lines are looked for on either stream.
    const std::string said = run.out + run.err;
    EXPECT_NE(said.find("as 'noise.bin', as it is (auto: lzma would not save 1%)"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("as 'notes.txt', as a package (lzma, auto)"), std::string::npos) << said;
  }
  const std::vector<uint8_t> setup = ReadFileBytes(dir / "j1.exe");
  // Three threads choose the same form for each file as one, and give the same bytes.
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "j3.exe"), setup));

  // stub.bin, main.exe and mixed are relative to the description file's folder; the output comes
  // from -o.
  WriteFileText(dir / "auto.desc", "stub stub.bin\nmain main.exe\npack mixed\nmethod auto\nkey " +
                                       Q(DemoKeyPath(1, true)) + "\n");
  ToolRun run =
      Sfxpack(dir, {"build", "--from", Q(dir / "auto.desc"), "-o", Q(dir / "d.exe")}, kEpoch);
  ASSERT_EQ(run.exit, 0) << Describe(run);
  // The description file gives the bytes of the command-line build; -v and -j change nothing in
  // them.
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "d.exe"), setup));

  run = Sfxpack(dir, {"list", "--json", Q(dir / "j1.exe")});
  ASSERT_EQ(run.exit, 0) << Describe(run);
  const nlohmann::json list = nlohmann::json::parse(run.out);
  // noise.bin sorts before notes.txt.
  ASSERT_EQ(list["files"].size(), 2u);
  EXPECT_EQ(list["files"][0]["name"], "noise.bin");
  EXPECT_EQ(list["files"][0]["form"], "file");
  EXPECT_EQ(list["files"][1]["name"], "notes.txt");
  EXPECT_EQ(list["files"][1]["form"], "package");
  EXPECT_EQ(list["files"][1]["package"]["method"], "lzma");
  run = Sfxpack(dir, {"list", "-v", Q(dir / "j1.exe")});
  EXPECT_NE(run.out.find("noise.bin  (as it is)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("notes.txt  (lzma package, "), std::string::npos) << run.out;
}

// A description file gives the same setup as the same options on the
// command line; its relative paths are taken from its own folder.
TEST(SfxpackCli, DescriptionFileBuildsTheSameSetup) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  ASSERT_EQ(Sfxpack(dir, BuildArgs(dir, "a.exe"), kEpoch).exit, 0);
  // A comment line, repeated blanks and a CR LF line end are accepted; each line is an option name
  // without its dashes, then its value.
  WriteFileText(dir / "setup.desc",
                "# the demo setup\n"
                "stub stub.bin\n"
                "main main.exe\n"
                "main-method lzma\n"
                "pack data.dat\n"
                "method lzma\n"
                "text   setup.ini\r\n"
                "file raw.bin=renamed.bin\n"
                "name Demo\n"
                "cmdline /S %SFXNAME%\n"
                "key " +
                    Q(DemoKeyPath(1, true)) + "\n");
  ToolRun run =
      Sfxpack(dir, {"build", "--from", Q(dir / "setup.desc"), "-o", Q(dir / "b.exe")}, kEpoch);
  ASSERT_EQ(run.exit, 0) << Describe(run);
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "b.exe"), ReadFileBytes(dir / "a.exe")));

  // Every message about a line names the file and the line.
  const std::string complete =
      "stub stub.bin\nmain main.exe\nkey " + Q(DemoKeyPath(1, true)) + "\noutput c.exe\n";
  struct Row {
    const char* name;
    std::string text;
    int exit;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"unknown option", "stub stub.bin\nfast\n", 2, "setup.desc:2: unknown option 'fast'"},
      {"value missing", "stub\n", 2, "setup.desc:1: stub needs a value"},
      {"flag with a value", "digest yes\n", 2, "setup.desc:1: digest takes no value"},
      {"given twice", "name A\nname B\n", 2, "setup.desc:2: --name is given more than once"},
      {"a wrong value", "stub stub.bin\nmain-method gzip\n", 2,
       "setup.desc:2: --main-method must be zlib or lzma, not 'gzip'"},
      {"a missing input", complete + "pack missing.dat\n", 1,
       "setup.desc:5: cannot read '" + Q(dir / "missing.dat") + "'"},
      {"a missing input under a name", complete + "file missing.dat=x.dat\n", 1,
       "setup.desc:5: cannot read '" + Q(dir / "missing.dat=x.dat") + "'"},
      {"an unfit stub", "stub setup.ini\nmain main.exe\nkey k.pem\noutput c.exe\n", 1,
       "setup.desc:1: the stub '" + Q(dir / "setup.ini") + "' is not a 32-bit Windows GUI"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFileText(dir / "setup.desc", row.text);
    // The joined --from=PATH spelling without -o: the file's own "output" line names it.
    run = Sfxpack(dir, {"build", "--from=" + Q(dir / "setup.desc")}, kEpoch);
    EXPECT_EQ(run.exit, row.exit) << Describe(run);
    // The file is named by its folder, as given in --from, joined with a slash.
    EXPECT_NE(run.err.find("sfxpack: " + Q(dir) + "/" + row.message), std::string::npos) << run.err;
  }
}

// sign -o writes the signed file elsewhere and leaves the input alone; an
// OUTPUT that is the input itself signs in place, as without -o.
TEST(SfxpackCli, SignIntoAnOutputFile) {
  const fs::path dir = CaseDir();
  const std::vector<uint8_t> data = TestBytes(4000, kSeed, false);
  const std::string setupText = "[setup]\r\nname=Demo\r\n";
  const std::string key = Q(DemoKeyPath(1, true));
  // What signing in place gives, for each kind.
  WriteFileBytes(dir / "raw.ref", data);
  WriteFileText(dir / "digest.ref", setupText);
  // Signing in place, with the raw key and with a text digest, gives the bytes every -o output
  // below must equal.
  ASSERT_EQ(Sfxpack(dir, {"sign", "--key", key, Q(dir / "raw.ref")}).exit, 0);
  ASSERT_EQ(Sfxpack(dir, {"sign", "--digest", Q(dir / "digest.ref")}).exit, 0);
  const std::vector<uint8_t> signedRaw = ReadFileBytes(dir / "raw.ref");
  const std::vector<uint8_t> signedText = ReadFileBytes(dir / "digest.ref");
  fs::create_directories(dir / "folder");

  // raw signs with the demo key of slot 1; digest needs no key.
  const std::vector<std::string> raw = {"--key", key}, digest = {"--digest"};
  // Path of a name in dir, as sfxpack echoes it.
  const auto in = [&](const std::string& name) { return Q(dir / name); };
  struct Row {
    const char* name;
    std::vector<std::string> options;  // before FILE; --digest signs the text
    std::string output;                // the -o value, in dir
    std::string signedAt;              // where the signed file lands; empty: nowhere
    std::string error;                 // stderr of a failure
  };
  // The link row's -o names a symbolic link to the input, which counts as the input and signs it
  // in place; the folder and missing-folder rows fail with exit 1.
  const std::vector<Row> rows = {
      {"a new file", raw, "out.bin", "out.bin", ""},
      {"over a file that exists", raw, "old.bin", "old.bin", ""},
      {"a text digest", digest, "out.txt", "out.txt", ""},
      {"the input itself", raw, "input", "input", ""},
      {"the input through a link", raw, "link", "input", ""},
      {"a folder", raw, "folder", "",
       "sfxpack: cannot write '" + in("folder") + "': it is a folder\n"},
      {"in a folder that does not exist", raw, "none/out.bin", "",
       "sfxpack: cannot write '" + in("none/out.bin") + "': No such file or directory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows are told apart by their options: --digest alone means the text digest.
    const bool text = row.options == digest;
    const std::vector<uint8_t> input = text ? Bytes(setupText) : data;
    // Each row starts from a fresh input, old.bin and link, so earlier rows leave no trace.
    WriteFileBytes(dir / "input", input);
    WriteFileText(dir / "old.bin", "the old file");
    fs::remove(dir / "link");
    fs::create_symlink(dir / "input", dir / "link");
    const std::vector<std::string> before = FolderEntries(dir);
    std::vector<std::string> args = {"sign"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.insert(args.end(), {"-o", in(row.output), in("input")});
    const ToolRun run = Sfxpack(dir, args);
    if (row.error.empty()) {
      EXPECT_EQ(run.exit, 0) << Describe(run);
      // The report names a separate output only when the result does not land in the input.
      EXPECT_EQ(run.out, "signed '" + in("input") + "'" +
                             (row.signedAt == "input" ? "" : " into '" + in(row.output) + "'") +
                             ": appended a " + (text ? "text digest" : "raw signature") +
                             " block\n");
      EXPECT_TRUE(SameBytes(ReadFileBytes(dir / row.signedAt), text ? signedText : signedRaw));
    } else {
      EXPECT_EQ(run.exit, 1) << Describe(run);
      EXPECT_EQ(run.err, row.error);
    }
    // Unless signed in place, the input keeps its bytes.
    if (row.signedAt != "input") {
      EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "input"), input));
    }
    if (row.signedAt != "old.bin") {
      EXPECT_EQ(ReadText(dir / "old.bin"), "the old file");
    }
    // Nothing but the output, and no temporary file, is left.
    std::vector<std::string> after = FolderEntries(dir), expected = before;
    // The output's name is taken from both lists, since the row may create or replace it.
    after.erase(std::remove(after.begin(), after.end(), row.output), after.end());
    expected.erase(std::remove(expected.begin(), expected.end(), row.output), expected.end());
    EXPECT_EQ(after, expected);
    // Cleared so that no later row finds them already there.
    fs::remove(dir / "out.bin");
    fs::remove(dir / "out.txt");
  }
}

// verify of a file that is no setup but ends with a block: the block is
// checked as the stub checks a signed file, and verify says which block,
// which key slot and what verdict, in text and in JSON.
TEST(SfxpackCli, VerifySingleSignedFiles) {
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  ASSERT_EQ(Sfxpack(dir, BuildArgs(dir, "setup.exe"), kEpoch).exit, 0);
  const std::vector<uint8_t> data = TestBytes(3000, kSeed, false);
  const std::string text = "[setup]\r\nname=Demo\r\n";
  // Signs a copy of `content` as `name` with `options` (sign's own).
  const auto signedFile = [&](const std::string& name, const std::vector<uint8_t>& content,
                              std::vector<std::string> options) {
    // The content goes to NAME.in, sign -o writes NAME and NAME.in is removed, so only the signed
    // copy, returned here, stays.
    WriteFileBytes(dir / (name + ".in"), content);
    options.insert(options.begin(), "sign");
    options.insert(options.end(), {"-o", Q(dir / name), Q(dir / (name + ".in"))});
    const ToolRun run = Sfxpack(dir, options);
    EXPECT_EQ(run.exit, 0) << name << "\n" << Describe(run);
    fs::remove(dir / (name + ".in"));
    return ReadFileBytes(dir / name);
  };
  // The sign options for the demo private key of `slot`.
  const auto key = [](uint32_t slot) {
    return std::vector<std::string>{"--key", Q(DemoKeyPath(slot, true))};
  };
  // Adds --text, for a text signature with the same key.
  const auto withText = [](std::vector<std::string> options) {
    options.push_back("--text");
    return options;
  };
  signedFile("raw1.bin", data, key(1));
  signedFile("raw2.bin", data, key(2));
  signedFile("raw3.bin", data, key(3));
  signedFile("text3.ini", Bytes(text), withText(key(3)));
  signedFile("digest.ini", Bytes(text), {"--digest"});
  signedFile("foreign.bin", data, {"--key", Q(ForeignKeyPath(true))});
  // Byte 100 of the 3000 data bytes is covered, so the raw signature no longer holds.
  std::vector<uint8_t> bytes = signedFile("flipped.bin", data, key(1));
  bytes[100] ^= 0x01;
  WriteFileBytes(dir / "flipped.bin", bytes);
  bytes = signedFile("changed.ini", Bytes(text), {"--digest"});
  // Byte 3 of "[setup]" is the 't'; the text becomes "[seSup]" and the digest no longer matches.
  bytes[3] = 'S';
  WriteFileBytes(dir / "changed.ini", bytes);
  // A text signature covers the printable bytes only: other line ends keep it.
  bytes = signedFile("lineends.ini", Bytes(text), withText(key(1)));
  // Removes the first CR, which lies outside the range 0x20 to 0x7F that a text signature covers.
  bytes.erase(std::find(bytes.begin(), bytes.end(), '\r'));
  WriteFileBytes(dir / "lineends.ini", bytes);
  // No block at all: neither a setup nor a signed file.
  WriteFileBytes(dir / "plain.bin", data);

  // The JSON code expected in the rows below for a refused block.
  constexpr int kSignatureCode = 0x2000000B;
  const std::string foreignKeys = ";;" + Q(ForeignKeyPath(false));
  struct Row {
    const char* file;
    std::string keys;  // --keys, or none
    const char* what;  // JSON "what", null for neither
    const char* kind;  // the block's kind, or null
    int slot;          // the accepting key slot; -1 none
    bool accepted;
    int code;
    std::string line;  // a line of the text report
  };
  // An accepted block counts as "signed" only with an accepting slot; a matching digest is
  // accepted with authenticity none, and foreign.bin is accepted only through --keys.
  const std::vector<Row> rows = {
      {"raw1.bin", "", "file", "raw-signature", 1, true, 0,
       "signature     accepted by key slot 1 of this build's keys"},
      {"raw2.bin", "", "file", "raw-signature", 2, true, 0,
       "signature     accepted by key slot 2 of this build's keys"},
      // The stub checks raw blocks with slots 1, 0 and 2 only.
      {"raw3.bin", "", "file", "raw-signature", -1, false, kSignatureCode,
       "signature     accepted by none of this build's keys"},
      {"text3.ini", "", "file", "text-signature", 3, true, 0,
       "signature     accepted by key slot 3 of this build's keys"},
      {"lineends.ini", "", "file", "text-signature", 1, true, 0,
       "signature     accepted by key slot 1 of this build's keys"},
      {"digest.ini", "", "file", "text-digest", -1, true, 0,
       "authenticity  none: a text digest shows damage, not who made the file"},
      {"changed.ini", "", "file", "text-digest", -1, false, kSignatureCode,
       "digest        does not match"},
      {"flipped.bin", "", "file", "raw-signature", -1, false, kSignatureCode,
       "signature     accepted by none of this build's keys"},
      {"foreign.bin", "", "file", "raw-signature", -1, false, kSignatureCode,
       "signature     accepted by none of this build's keys"},
      {"foreign.bin", foreignKeys, "file", "raw-signature", 2, true, 0,
       "signature     accepted by key slot 2 of the given keys"},
      {"plain.bin", "", nullptr, nullptr, -1, false, 1006, ""},
      {"setup.exe", "", "setup", "raw-signature", 1, true, 0,
       "archive       main program and 3 stored files"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + (row.keys.empty() ? "" : " with --keys"));
    std::vector<std::string> args = {"verify", Q(dir / row.file)};
    if (!row.keys.empty()) args.insert(args.end(), {"--keys", row.keys});
    ToolRun run = Sfxpack(dir, args);
    EXPECT_EQ(run.exit, row.accepted ? 0 : 1) << Describe(run);
    // A file without a block prints nothing on stdout and one line on stderr.
    if (row.kind == nullptr) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err,
                "sfxpack: '" + Q(dir / row.file) + "': neither a setup nor a signed file\n");
    } else {
      EXPECT_NE(run.out.find(row.line), std::string::npos) << run.out;
      // The single-file line appears exactly for files, never for the setup.
      EXPECT_EQ(run.out.find("not a setup; checked as a single signed file") != std::string::npos,
                std::string(row.what) == "file")
          << run.out;
      if (std::string(row.what) == "file") {
        EXPECT_NE(
            run.out.find(row.accepted ? "result        accepted\n" : "result        refused\n"),
            std::string::npos)
            << run.out;
      }
      if (!row.accepted) {
        EXPECT_EQ(run.err.rfind("sfxpack: '" + Q(dir / row.file) + "' is refused: its ", 0), 0u)
            << run.err;
      }
    }

    // The same run with --json; verdict and exit status must agree with the text run.
    args.push_back("--json");
    run = Sfxpack(dir, args);
    EXPECT_EQ(run.exit, row.accepted ? 0 : 1) << Describe(run);
    const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << run.out;
    EXPECT_EQ(doc["schema"], 2);
    EXPECT_EQ(doc["setup"], Q(dir / row.file));
    // "what" is null for plain.bin, else "file" or "setup".
    EXPECT_EQ(doc["what"], row.what == nullptr ? nlohmann::json() : nlohmann::json(row.what));
    EXPECT_EQ(doc["block"].is_null() ? nlohmann::json() : doc["block"]["kind"],
              row.kind == nullptr ? nlohmann::json() : nlohmann::json(row.kind));
    // A digest names no key, so signingKey is null; for a signature it holds the accepting slot,
    // or null, and whether the keys were built-in or given.
    if (row.kind != nullptr && std::string(row.kind) == "text-digest") {
      EXPECT_TRUE(doc["signingKey"].is_null()) << doc["signingKey"];
    } else if (row.kind != nullptr) {
      EXPECT_EQ(doc["signingKey"]["slot"],
                row.slot >= 0 ? nlohmann::json(row.slot) : nlohmann::json());
      EXPECT_EQ(doc["signingKey"]["keys"], row.keys.empty() ? "built-in" : "given");
    }
    EXPECT_EQ(doc["verdict"], row.accepted ? "accepted" : "refused");
    EXPECT_EQ(doc["authenticity"], row.accepted && row.slot >= 0 ? "signed" : "none");
    // storedFiles is set only for a setup.
    EXPECT_EQ(doc["storedFiles"].is_null(), std::string(row.what ? row.what : "") != "setup");
    EXPECT_EQ(doc["ok"], row.accepted);
    EXPECT_EQ(doc["code"], row.code);
  }
}

// A pass phrase with a blank in it, as release engineers' often have.
const std::string kPhrase = "correct horse 7";
// Differs from kPhrase and must not unlock the keys; neither phrase may ever appear in sfxpack's
// output.
const std::string kWrongPhrase = "wrong horse 8";

// "setsid -w": sfxpack runs without a controlling terminal, as in a CI job,
// so that it can never stop at a prompt.
const std::string kNoTerminal = "setsid -w ";

// An encrypted copy of the demo key of `slot`, written by OpenSSL's command
// line with kPhrase: `how` is the command and its cipher options.
fs::path EncryptedKey(const fs::path& dir, const std::string& name, const std::string& how,
                      uint32_t slot = 1) {
  // Without SFX_OPENSSL the command falls back to openssl on PATH; every test that calls this
  // skips first when it is unset.
  const char* openssl = std::getenv("SFX_OPENSSL");
  const fs::path pass = dir / "openssl-pass.txt";
  const fs::path out = dir / (name + ".pem");
  // The phrase reaches OpenSSL through -passout file:, so it never stands on a command line.
  WriteFileText(pass, kPhrase + "\n");
  const std::string command = ShellQuote(openssl != nullptr ? openssl : "openssl") + " " + how +
                              " -in " + ShellQuote(Q(DemoKeyPath(slot, true))) + " -passout " +
                              ShellQuote("file:" + Q(pass)) + " -out " + ShellQuote(Q(out)) +
                              " > " + ShellQuote(Q(dir / "openssl.log")) + " 2>&1";
  // OpenSSL's output goes to openssl.log, shown only on failure.
  EXPECT_EQ(std::system(command.c_str()), 0) << how << "\n" << ReadText(dir / "openssl.log");
  // Encrypted PEM holds "ENCRYPTED" in the PKCS#8 and the traditional form alike, so a command
  // that wrote a plain key fails here.
  EXPECT_NE(ReadText(out).find("ENCRYPTED"), std::string::npos) << how << " wrote no encrypted key";
  fs::remove(pass);
  return out;
}

// `args` with the value of `option` replaced, or the option left out when
// `value` is empty.
std::vector<std::string> WithOption(std::vector<std::string> args, const std::string& option,
                                    const std::string& value) {
  // Only the first occurrence is changed or removed; an empty value drops the option together with
  // the value after it.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != option) continue;
    if (value.empty())
      args.erase(args.begin() + i, args.begin() + i + 2);
    else
      args[i + 1] = value;
    break;
  }
  return args;
}

// Each encrypted form that OpenSSL writes signs exactly as the plain key
// does (the signatures are deterministic), and the file signed stays as it
// was.
TEST(SfxpackCli, EncryptedKeysSignAsTheirPlainKey) {
  if (std::getenv("SFX_OPENSSL") == nullptr) GTEST_SKIP() << "no OpenSSL command line";
  const fs::path dir = CaseDir();
  const std::vector<uint8_t> data = TestBytes(5000, kSeed, false);
  WriteFileBytes(dir / "data.bin", data);
  // The plain key's signature of data.bin, the bytes every encrypted form must reproduce.
  ToolRun run = Sfxpack(dir, {"sign", "--key", Q(DemoKeyPath(1, true)), "-o", Q(dir / "plain.sig"),
                              Q(dir / "data.bin")});
  ASSERT_EQ(run.exit, 0) << Describe(run);
  WriteFileText(dir / "pass.txt", kPhrase + "\n");
  struct Row {
    const char* name;
    std::string how;
  };
  // Traditional DSA PEM under three ciphers, and PKCS#8 with PBES2 under different ciphers, PRFs
  // and scrypt.
  const std::vector<Row> rows = {
      {"pkcs8-aes256", "pkey -aes256"},  // PBES2, PBKDF2 with HMAC-SHA-256: pkey's default
      {"traditional-aes256", "dsa -aes256"},
      {"traditional-aes128", "dsa -aes128"},
      {"traditional-des3", "dsa -des3"},
      {"pkcs8-aes128-sha1", "pkcs8 -topk8 -v2 aes128 -v2prf hmacWithSHA1"},
      {"pkcs8-aes192-sha512", "pkcs8 -topk8 -v2 aes192 -v2prf hmacWithSHA512"},
      {"pkcs8-des3", "pkcs8 -topk8 -v2 des3"},
      {"pkcs8-scrypt", "pkcs8 -topk8 -v2 aes256 -scrypt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path key = EncryptedKey(dir, row.name, row.how);
    const fs::path out = dir / (std::string(row.name) + ".sig");
    // The phrase comes from a file and setsid -w takes the controlling terminal away, so a failure
    // cannot turn into a prompt.
    run = Sfxpack(dir,
                  {"sign", "--key", Q(key), "--passphrase-file", Q(dir / "pass.txt"), "-o", Q(out),
                   Q(dir / "data.bin")},
                  kNoTerminal);
    ASSERT_EQ(run.exit, 0) << Describe(run);
    // The same bytes as with the plain key, and the signed input untouched.
    EXPECT_TRUE(SameBytes(ReadFileBytes(out), ReadFileBytes(dir / "plain.sig")));
    EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "data.bin"), data));
  }
}

// Every way of giving the pass phrase, and their order: the file first.
TEST(SfxpackCli, PassphraseSourcesAndTheirOrder) {
  if (std::getenv("SFX_OPENSSL") == nullptr) GTEST_SKIP() << "no OpenSSL command line";
  const fs::path dir = CaseDir();
  WriteFileBytes(dir / "data.bin", TestBytes(3000, kSeed, false));
  // Reference signature with the plain demo key of slot 2, the key encrypted below.
  ASSERT_EQ(Sfxpack(dir, {"sign", "--key", Q(DemoKeyPath(2, true)), "-o", Q(dir / "plain.sig"),
                          Q(dir / "data.bin")})
                .exit,
            0);
  const fs::path key = EncryptedKey(dir, "key", "pkey -aes256", 2);
  struct Row {
    const char* name;
    const char* file;      // the pass phrase file's text, or none
    std::string variable;  // SFX_TEST_PHRASE, or not set when empty
    bool piped;            // the file's text comes through a pipe (/dev/stdin)
  };
  // Only the first line counts, CR LF is stripped, a last line without an end works, /dev/stdin
  // reads a pipe, and a file wins over a variable holding the wrong phrase.
  const std::vector<Row> rows = {
      {"file, first of two lines", "correct horse 7\nsecond line\n", "", false},
      {"file, CR LF line end", "correct horse 7\r\n", "", false},
      {"file without a line end", "correct horse 7", "", false},
      {"a pipe", "correct horse 7\nsecond line\n", "", true},
      {"environment variable", nullptr, kPhrase, false},
      {"the file before the variable", "correct horse 7\n", kWrongPhrase, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"sign", "--key", Q(key), "-o", Q(dir / "out.sig")};
    std::string prefix = kNoTerminal;
    if (row.file != nullptr) {
      WriteFileText(dir / "pass.txt", row.file);
      args.insert(args.end(),
                  {"--passphrase-file", row.piped ? "/dev/stdin" : Q(dir / "pass.txt")});
      // The pipe feeds setsid, whose child inherits it as stdin.
      if (row.piped) prefix = "cat " + ShellQuote(Q(dir / "pass.txt")) + " | " + prefix;
    }
    if (!row.variable.empty()) {
      // The assignment goes in front of setsid's command and so reaches sfxpack's environment; no
      // row combines it with the pipe.
      prefix = "SFX_TEST_PHRASE=" + ShellQuote(row.variable) + " " + prefix;
      args.insert(args.end(), {"--passphrase-env", "SFX_TEST_PHRASE"});
    }
    args.push_back(Q(dir / "data.bin"));
    const ToolRun run = Sfxpack(dir, args, prefix);
    ASSERT_EQ(run.exit, 0) << Describe(run);
    EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "out.sig"), ReadFileBytes(dir / "plain.sig")));
    fs::remove(dir / "out.sig");
  }
}

// build with an encrypted key, its pass phrase from a variable or, through
// a description file, from a file: the same setup as with the plain key.
TEST(SfxpackCli, EncryptedKeyBuildsTheSameSetup) {
  if (std::getenv("SFX_OPENSSL") == nullptr) GTEST_SKIP() << "no OpenSSL command line";
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  // The setup with the plain key that both encrypted forms must reproduce.
  ASSERT_EQ(Sfxpack(dir, BuildArgs(dir, "plain.exe"), kEpoch).exit, 0);
  const fs::path pkcs8 = EncryptedKey(dir, "pkcs8", "pkey -aes256");
  const fs::path traditional = EncryptedKey(dir, "traditional", "dsa -aes256");

  // The PKCS#8 key takes the demo key's place, its phrase in SFX_TEST_PHRASE.
  std::vector<std::string> args = WithOption(BuildArgs(dir, "env.exe"), "--key", Q(pkcs8));
  args.insert(args.end(), {"--passphrase-env", "SFX_TEST_PHRASE"});
  ToolRun run =
      Sfxpack(dir, args, kEpoch + "SFX_TEST_PHRASE=" + ShellQuote(kPhrase) + " " + kNoTerminal);
  ASSERT_EQ(run.exit, 0) << Describe(run);
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "env.exe"), ReadFileBytes(dir / "plain.exe")));

  WriteFileText(dir / "pass.txt", kPhrase + "\n");
  // Key and phrase file come from the description file, by paths relative to its folder; --key is
  // dropped from the command line so the file supplies it.
  WriteFileText(dir / "key.desc", "key traditional.pem\npassphrase-file pass.txt\n");
  args = WithOption(BuildArgs(dir, "desc.exe"), "--key", "");
  args.insert(args.end(), {"--from", Q(dir / "key.desc")});
  run = Sfxpack(dir, args, kEpoch + kNoTerminal);
  ASSERT_EQ(run.exit, 0) << Describe(run);
  EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "desc.exe"), ReadFileBytes(dir / "plain.exe")));
}

// Each way the pass phrase can fail: exit 1, one line naming the key file
// and the cause, never the phrase itself, and nothing written.
TEST(SfxpackCli, PassphraseProblemsSayWhyAndWriteNothing) {
  if (std::getenv("SFX_OPENSSL") == nullptr) GTEST_SKIP() << "no OpenSSL command line";
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  ASSERT_EQ(Sfxpack(dir, BuildArgs(dir, "setup.exe"), kEpoch).exit, 0);
  const fs::path key = EncryptedKey(dir, "key", "pkey -aes256");
  // An encrypted key written with -v1 PBE-SHA1-3DES, which the last row expects to be refused.
  const fs::path old = EncryptedKey(dir, "old", "pkcs8 -topk8 -v1 PBE-SHA1-3DES");
  WriteFileText(dir / "right.txt", kPhrase + "\n");
  WriteFileText(dir / "wrong.txt", kWrongPhrase + "\n");
  // A file whose first line is empty; the phrase on its second line must not be used.
  WriteFileText(dir / "empty.txt", "\n" + kPhrase + "\n");
  const std::vector<std::string> sign = {
      "sign", "--key", Q(key), "-o", Q(dir / "out.sig"), Q(dir / "data.dat")};
  // Inserts before the last argument, the file to sign, so the options stay in front of the
  // operand.
  const auto plus = [](std::vector<std::string> args, std::initializer_list<std::string> more) {
    args.insert(args.end() - 1, more);
    return args;
  };
  std::vector<std::string> build = WithOption(BuildArgs(dir, "new.exe"), "--key", Q(key));
  const std::string variable = "SFX_TEST_PHRASE";
  const std::string noPhrase =
      "the key is encrypted; give its pass phrase with --passphrase-file or --passphrase-env";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string prefix;
    std::string cause;  // after "cannot read key file '<key>': "
    fs::path keyFile;
  };
  // In the codesign rows the key error is expected, so the signer "false" is never what fails;
  // every row ends in "cannot read key file".
  const std::vector<Row> rows = {
      {"sign, no pass phrase, no terminal", sign, "", noPhrase, key},
      {"build, no pass phrase, no terminal", build, kEpoch, noPhrase, key},
      {"codesign, no pass phrase, no terminal",
       {"codesign", Q(dir / "setup.exe"), "--key", Q(key), "--signer", "false"},
       "",
       noPhrase,
       key},
      {"wrong pass phrase in a file", plus(sign, {"--passphrase-file", Q(dir / "wrong.txt")}), "",
       "wrong pass phrase (or the key file is damaged)", key},
      {"wrong pass phrase in a variable, build",
       [&] {
         // The build arguments with the phrase taken from the variable set in this row's prefix.
         std::vector<std::string> args = build;
         args.insert(args.end(), {"--passphrase-env", variable});
         return args;
       }(),
       kEpoch + variable + "=" + ShellQuote(kWrongPhrase) + " ",
       "wrong pass phrase (or the key file is damaged)", key},
      {"codesign, wrong pass phrase",
       {"codesign", Q(dir / "setup.exe"), "--key", Q(key), "--signer", "false", "--passphrase-file",
        Q(dir / "wrong.txt")},
       "",
       "wrong pass phrase (or the key file is damaged)",
       key},
      {"variable not set", plus(sign, {"--passphrase-env", "SFX_TEST_UNSET"}),
       "unset SFX_TEST_UNSET; ",
       "the environment variable SFX_TEST_UNSET (--passphrase-env) that should hold its pass "
       "phrase is not set",
       key},
      {"variable empty", plus(sign, {"--passphrase-env", variable}), variable + "= ",
       "the environment variable " + variable + " (--passphrase-env) is empty", key},
      {"pass phrase file missing", plus(sign, {"--passphrase-file", Q(dir / "nope.txt")}), "",
       "cannot read the pass phrase file '" + Q(dir / "nope.txt") + "': No such file or directory",
       key},
      {"pass phrase file is a folder", plus(sign, {"--passphrase-file", Q(dir)}), "",
       "cannot read the pass phrase file '" + Q(dir) + "': it is a folder", key},
      {"pass phrase file starts with an empty line",
       plus(sign, {"--passphrase-file", Q(dir / "empty.txt")}), "",
       "the pass phrase file '" + Q(dir / "empty.txt") + "' starts with an empty line", key},
      {"older PKCS#8 scheme",
       WithOption(plus(sign, {"--passphrase-file", Q(dir / "right.txt")}), "--key", Q(old)), "",
       "the key is encrypted by an older scheme (PKCS#5 v1.5 or PKCS#12) that is not supported",
       old},
  };
  const std::vector<std::string> before = FolderEntries(dir);
  const std::vector<uint8_t> setup = ReadFileBytes(dir / "setup.exe");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row runs under setsid -w, so with no phrase given sfxpack has no terminal to ask on.
    const ToolRun run = Sfxpack(dir, row.args, row.prefix + kNoTerminal);
    EXPECT_EQ(run.exit, 1) << Describe(run);
    EXPECT_EQ(
        run.err.rfind("sfxpack: cannot read key file '" + Q(row.keyFile) + "': " + row.cause, 0),
        0u)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
    // Neither phrase may appear in any output, whichever one was used.
    for (const std::string& phrase : {kPhrase, kWrongPhrase})
      EXPECT_EQ((run.out + run.err).find(phrase), std::string::npos) << "the phrase was shown";
    // Folder, setup and data.dat unchanged: no output and no temporary file was written.
    EXPECT_EQ(FolderEntries(dir), before);
    EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "setup.exe"), setup));
    EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "data.dat"), inputs.data));
  }
}

// What a run of sfxpack on a terminal of its own showed there.
struct TerminalRun {
  // -1 unless the child exited normally.
  int exit = -1;
  std::string screen;        // all that the terminal showed
  bool echoAtPrompt = true;  // the terminal's echo while the prompt stood
  bool echoAfter = false;    // and once sfxpack had ended
  std::string out, err;      // stdout and stderr, which went to files
};

// Reads what the terminal at `master` shows into `screen` until `until`
// appears or the other side is closed. A generous bound keeps a broken
// build from hanging the test; it measures nothing.
bool ReadScreen(int master, std::string& screen, const std::string& until) {
  // With an empty `until` it reads until the terminal closes; otherwise it stops once `until` is
  // on the screen.
  while (until.empty() || screen.find(until) == std::string::npos) {
    pollfd ready = {master, POLLIN, 0};
    // 120 seconds without output count as failure.
    if (::poll(&ready, 1, 120000) <= 0) return false;
    char buffer[256];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    // An interrupted read is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Once the child has closed its side the read fails (EIO on Linux); that ends well only when
    // reading to the end was the aim.
    if (n <= 0) return until.empty();  // EIO: sfxpack closed the terminal
    screen.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Runs sfxpack with `args` on a pseudo-terminal that is its controlling
// terminal, with stdout and stderr going to files; once the pass phrase
// prompt shows, types `typed`.
TerminalRun SfxpackOnTerminal(const fs::path& dir, const std::vector<std::string>& args,
                              const std::string& typed) {
  // Without SFXPACK no child starts and exit stays -1.
  const char* program = std::getenv("SFXPACK");
  TerminalRun run;
  if (program == nullptr) return run;
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into `words`, which lives until execv below.
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  const std::string out = Q(dir / "stdout.txt"), err = Q(dir / "stderr.txt");

  int master = -1;
  // forkpty starts the child in a new session whose controlling terminal is the pseudo-terminal,
  // with stdin, stdout and stderr on it.
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) return run;
  if (child == 0) {
    // stdout and stderr move to files, so the screen shows only what sfxpack writes to the
    // terminal itself.
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::execv(program, argv.data());
    ::_exit(127);
  }
  // "': " ends the prompt "Pass phrase for '<key>': ", so the echo setting is read while sfxpack
  // waits for input.
  if (ReadScreen(master, run.screen, "': ")) {
    termios settings{};
    // The master reports the terminal's settings, so ECHO here is what sfxpack set for its prompt.
    if (::tcgetattr(master, &settings) == 0) run.echoAtPrompt = (settings.c_lflag & ECHO) != 0;
    // Typed only after the prompt, so it arrives once echo is off.
    EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // Then everything shown until sfxpack closes the terminal.
    ReadScreen(master, run.screen, "");
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  termios settings{};
  // Read after the child ended: sfxpack must have restored echo.
  if (::tcgetattr(master, &settings) == 0) run.echoAfter = (settings.c_lflag & ECHO) != 0;
  ::close(master);
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadText(dir / "stdout.txt");
  run.err = ReadText(dir / "stderr.txt");
  return run;
}

// With no other source, the pass phrase is asked on the terminal with echo
// off; the terminal shows the prompt alone and gets its echo back.
TEST(SfxpackCli, PassphraseFromTheTerminal) {
  if (std::getenv("SFX_OPENSSL") == nullptr) GTEST_SKIP() << "no OpenSSL command line";
  const fs::path dir = CaseDir();
  WriteFileBytes(dir / "data.bin", TestBytes(3000, kSeed, false));
  ASSERT_EQ(Sfxpack(dir, {"sign", "--key", Q(DemoKeyPath(1, true)), "-o", Q(dir / "plain.sig"),
                          Q(dir / "data.bin")})
                .exit,
            0);
  const fs::path key = EncryptedKey(dir, "key", "dsa -aes256");
  struct Row {
    const char* name;
    std::string typed;
    int exit;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"right pass phrase", kPhrase + "\n", 0, ""},
      {"wrong pass phrase", kWrongPhrase + "\n", 1,
       "sfxpack: cannot read key file '" + Q(key) +
           "': wrong pass phrase (or the key file is damaged)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TerminalRun run = SfxpackOnTerminal(
        dir, {"sign", "--key", Q(key), "-o", Q(dir / "out.sig"), Q(dir / "data.bin")}, row.typed);
    EXPECT_EQ(run.exit, row.exit) << run.screen << run.err;
    // The screen holds the prompt and one CR LF line end, and never the typed phrase.
    EXPECT_EQ(run.screen, "Pass phrase for '" + Q(key) + "': \r\n");
    EXPECT_FALSE(run.echoAtPrompt);
    EXPECT_TRUE(run.echoAfter);
    EXPECT_EQ(run.err, row.err);
    EXPECT_EQ(fs::exists(dir / "out.sig"), row.exit == 0);
    if (row.exit == 0) {
      EXPECT_TRUE(SameBytes(ReadFileBytes(dir / "out.sig"), ReadFileBytes(dir / "plain.sig")));
      fs::remove(dir / "out.sig");
    }
  }
}

// Waits up to `seconds` for `done`; a generous bound that keeps a broken
// build from hanging the test, not a measurement.
template <typename Condition>
bool WaitFor(Condition done, int seconds) {
  // Polls every 10 ms; true once `done` holds, false after the deadline.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An interrupted codesign, by the signal alone or by the whole process
// group as a terminal's Ctrl-C sends it, ends the signer and everything it
// started, leaves none of its temporary files, writes nothing afterwards
// and ends as the signal says.
TEST(SfxpackCli, InterruptedCodesignLeavesNothingRunningOrBehind) {
  const char* program = std::getenv("SFXPACK");
  ASSERT_NE(program, nullptr);
  const fs::path dir = CaseDir();
  Inputs inputs(dir);
  // A stub whose header has room for a certificate-table entry.
  std::vector<uint8_t> stub = DemoStub();
  // 16 data directories, as in the code-signed stub above.
  PutUInt32(&stub[0x98 + 92], 16);
  WriteFileBytes(dir / "pe-stub.bin", stub);
  const ToolRun build = Sfxpack(dir, BuildArgsWith(dir, "--stub", Q(dir / "pe-stub.bin")), kEpoch);
  ASSERT_EQ(build.exit, 0) << Describe(build);
  const fs::path pidFile = dir / "signer.pid", late = dir / "late.txt";
  // The signer notes its shell's id, then takes its time before it writes.
  const std::string signer =
      "echo $$ > " + ShellQuote(Q(pidFile) + ".part") + " && mv " +
      ShellQuote(Q(pidFile) + ".part") + " " + ShellQuote(Q(pidFile)) +
      "; sleep 4; cp \"$SFXPACK_UNSIGNED\" \"$SFXPACK_SIGNED\"; echo late > " + ShellQuote(Q(late));
  std::vector<std::string> words = {
      program, "codesign", Q(dir / "setup.exe"), "--key", Q(DemoKeyPath(1, true)), "--signer",
      signer,  "-o",       Q(dir / "signed.exe")};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  const std::string err = Q(dir / "stderr.txt");
  // Three signals, each sent to the tool alone and to its whole group: six runs.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (bool group : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(signal)) + (group ? ", to the process group" : ""));
      fs::remove(pidFile);
      const pid_t tool = ::fork();
      ASSERT_GE(tool, 0);
      if (tool == 0) {
        ::setpgid(0, 0);  // a group of its own, as a shell's job
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(errFd, 1);
        ::dup2(errFd, 2);
        ::execv(program, argv.data());
        ::_exit(127);
      }
      ::setpgid(tool, tool);
      int status = 0;
      // Waits for the pid file, or for the tool ending early, whose stderr is then shown.
      ASSERT_TRUE(WaitFor(
          [&] { return fs::exists(pidFile) || ::waitpid(tool, &status, WNOHANG) != 0; }, 60));
      ASSERT_TRUE(fs::exists(pidFile)) << ReadText(dir / "stderr.txt");
      const pid_t shell = static_cast<pid_t>(std::stol(ReadText(pidFile)));
      // A negative pid signals every process of the tool's group.
      ASSERT_EQ(::kill(group ? -tool : tool, signal), 0);
      ASSERT_EQ(::waitpid(tool, &status, 0), tool);
      // The tool must end by that very signal, not with an exit code.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
      // Nothing of the signer's process group outlives the tool (the shell
      // may linger a moment as a zombie until init reaps it).
      EXPECT_TRUE(WaitFor([&] { return ::kill(shell, 0) != 0 && ::kill(-shell, 0) != 0; }, 2))
          << "the signer still runs";
      std::vector<std::string> left;
      // Temporary files whose names contain "sfxpack-" must all be gone.
      for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().u8string();
        if (name.find("sfxpack-") != std::string::npos) left.push_back(name);
      }
      EXPECT_EQ(left, std::vector<std::string>());
      EXPECT_FALSE(fs::exists(dir / "signed.exe"));
      // No late.txt: the signer never got past its sleep.
      EXPECT_FALSE(fs::exists(late));
    }
  }
}

// The DER form of a DSA signature r|s, for OpenSSL.
std::vector<uint8_t> DerSignature(const std::vector<uint8_t>& value) {
  // A DER INTEGER from a 20-byte big-endian half: leading zero bytes are dropped, keeping at least
  // one, and a 0 goes back in front when the top bit is set, so the number stays positive; 00 00
  // 9A ... gives start 2 and 02 13 00 9A ..., 18 bytes plus the pad.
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
  // r is the first 20 bytes of the value, s the next 20.
  const std::vector<uint8_t> r = integer(value.data()), s = integer(value.data() + 20);
  // A SEQUENCE of r and s, at most 2 × 23 = 46 bytes, so the one-byte length form suffices.
  std::vector<uint8_t> der = {0x30, static_cast<uint8_t>(r.size() + s.size())};
  der.insert(der.end(), r.begin(), r.end());
  der.insert(der.end(), s.begin(), s.end());
  return der;
}

// Two hex digits per byte, e.g. "1f0a" gives 0x1F 0x0A; an odd last digit is ignored.
std::vector<uint8_t> HexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Blocks written by sign are checked apart from sfxpack's own verifier: OpenSSL verifies the DSA
// signature over an MD5 digest of the covered bytes with the demo public key of slot 2.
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
    // Signs in place, so the block is appended to the file itself.
    std::vector<std::string> args = {"sign", "--key", Q(DemoKeyPath(2, true)), Q(file)};
    if (row.option != nullptr) args.insert(args.begin() + 1, row.option);
    const ToolRun run = Sfxpack(dir, args);
    ASSERT_EQ(run.exit, 0) << Describe(run);
    const std::vector<uint8_t> bytes = ReadFileBytes(file);

    // The covered bytes as OpenSSL digests them: all of them, or for a text
    // signature only the printable ones; the signature as DER.
    std::vector<uint8_t> covered, value;
    if (row.option == nullptr) {
      // A raw block is the last 48 bytes, its first 40 the signature r and s.
      covered = Slice(bytes, 0, bytes.size() - 48);
      value = Slice(bytes, bytes.size() - 48, 40);
    } else {
      // A text block is the last 96 bytes, and only bytes from 0x20 to 0x7F before it are covered;
      // its signature is 80 hex digits starting 88 bytes from the end.
      for (uint8_t b : Slice(bytes, 0, bytes.size() - 96)) {
        if (b >= 0x20 && b <= 0x7F) covered.push_back(b);
      }
      const std::vector<uint8_t> hex = Slice(bytes, bytes.size() - 88, 80);
      value = HexBytes(std::string(hex.begin(), hex.end()));
    }
    WriteFileBytes(dir / "covered.bin", covered);
    WriteFileBytes(dir / "signature.der", DerSignature(value));
    // The digest is made first and given to pkeyutl, which checks the signature over it with
    // -pkeyopt digest:md5.
    const std::string digest = ShellQuote(openssl) + " dgst -md5 -binary " +
                               ShellQuote(Q(dir / "covered.bin")) + " > " +
                               ShellQuote(Q(dir / "digest.bin"));
    ASSERT_EQ(std::system(digest.c_str()), 0);
    const std::string verify = ShellQuote(openssl) + " pkeyutl -verify -pubin -inkey " +
                               ShellQuote(Q(DemoKeyPath(2, false))) + " -in " +
                               ShellQuote(Q(dir / "digest.bin")) + " -sigfile " +
                               ShellQuote(Q(dir / "signature.der")) + " -pkeyopt digest:md5 > " +
                               ShellQuote(Q(dir / "openssl.log")) + " 2>&1";
    // Exit 0 from pkeyutl -verify means the signature holds.
    EXPECT_EQ(std::system(verify.c_str()), 0) << ReadText(dir / "openssl.log");
  }
}

}  // namespace
}  // namespace sfx::test
