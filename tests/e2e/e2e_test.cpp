// The whole job under Wine: setup files made by the packaging library, the
// real stub, and the demo setup program recording what it received.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

#include "common/u16.h"
#include "sfxpack/setup_builder.h"
#include "sfxstub/product_rules.h"
#include "support/demo_key.h"
#include "support/probe_log.h"
#include "support/test_support.h"
#include "support/win_process.h"

namespace sfx {
namespace {

using namespace test;

constexpr uint32_t kRestart = 0x20000010;
constexpr int64_t kEpoch = 1700000000;
const char kCmdl[] = "/sfx /sfxstorage \"%TMPPATH%\" /GetEdition:free /brandcode \"A\" %CMDLINE%";

std::u16string Built(const std::filesystem::path& relative) { return U16(BinaryDir() / relative); }

std::string ShortPath(const std::filesystem::path& path) {
  wchar_t buffer[MAX_PATH] = {};
  const DWORD n = GetShortPathNameW(path.wstring().c_str(), buffer, MAX_PATH);
  return n != 0 && n < MAX_PATH ? ToUtf8(reinterpret_cast<const char16_t*>(buffer)) : path.string();
}

struct Case {
  std::filesystem::path dir = CaseDir();
  std::filesystem::path temp = dir / "temp";
  std::filesystem::path log = dir / "setup.log";
  std::filesystem::path setup = dir / "bin" / "demo-setup.exe";
  pack::BuildInputs buildInputs;

  Case() {
    std::filesystem::create_directories(temp);
    std::filesystem::create_directories(setup.parent_path());
    WriteFileBytes(dir / "data1.bin", TestBytes(300000, 1, true));
    WriteFileBytes(dir / "raw.dat", TestBytes(20000, 2, false));
    WriteFileText(dir / "setup.ini", "[setup]\r\nedition=free\r\n");
    buildInputs.stubPath = Built("src/sfxstub/sfxstub.exe");
    buildInputs.mainProgramPath = Built("demo/demo_setup.exe");
    buildInputs.mainMethod = PackMethod::kLzma;
    buildInputs.files = {
        {U16(dir / "data1.bin"), u"data1.pkg", pack::StoredFile::Form::kPackage, PackMethod::kLzma},
        {U16(dir / "raw.dat"), u"raw.dat", pack::StoredFile::Form::kAsIs, PackMethod::kZlib},
        {U16(dir / "setup.ini"), u"setup.ini", pack::StoredFile::Form::kText, PackMethod::kZlib},
    };
    buildInputs.sfxName = u"Demo Setup";
    buildInputs.commandLine = FromUtf8(kCmdl);
    buildInputs.key = &DemoKey();
    buildInputs.sourceDateEpoch = kEpoch;
  }

  void Build() {
    const pack::PackResult r = pack::BuildSetup(buildInputs, U16(setup));
    ASSERT_TRUE(r.ok()) << r.message;
  }

  // `holdMs`: a setup program that asks to run again keeps its file from
  // being deleted until its next run starts (or for that long); the
  // `lastRun` starts no such keeper.
  RunResult Run(const std::u16string& args, const std::string& exits = "", int holdMs = 0,
                int lastRun = 0) {
    return RunProgram(U16(setup), args,
                      {{u"TEMP", U16(temp)},
                       {u"TMP", U16(temp)},
                       {u"SFX_DEMO_LOG", U16(log)},
                       {u"SFX_DEMO_EXITS", FromUtf8(exits)},
                       {u"SFX_DEMO_HOLD_MS", holdMs ? FromUtf8(std::to_string(holdMs)) : u""},
                       {u"SFX_DEMO_LAST_RUN", lastRun ? FromUtf8(std::to_string(lastRun)) : u""}},
                      60000);
  }

  std::vector<ProbeRun> Runs() const { return ReadProbeLog(log); }
  bool TempIsEmpty() const { return std::filesystem::is_empty(temp); }
};

TEST(EndToEnd, WholeJob) {
  Case c;
  // Packed or stored, whichever pays: data1.pkg lands as a package, the
  // noise as it is.
  c.buildInputs.files[0].asIsUnlessSmaller = true;
  WriteFileBytes(c.dir / "noise.bin", TestBytes(30000, 3, false));
  pack::StoredFile noise{U16(c.dir / "noise.bin"), u"noise.bin", pack::StoredFile::Form::kPackage,
                         PackMethod::kLzma};
  noise.asIsUnlessSmaller = true;
  c.buildInputs.files.push_back(noise);
  c.Build();
  const auto run = c.Run(u"/silent /x");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_TRUE(run.boxes.empty());
  const auto runs = c.Runs();
  ASSERT_EQ(runs.size(), 1u);
  const ProbeRun& r = runs[0];

  // The setup program runs as norvel.setup in a fresh working directory.
  std::smatch m;
  const std::string temp = c.temp.string();
  ASSERT_TRUE(std::regex_match(
      r.exe, m, std::regex("(.*)\\\\(_nv_sfx\\.tm~[a-z][0-9]{5})\\\\norvel\\.setup")))
      << r.exe;
  EXPECT_EQ(m[1].str(), temp);
  const std::string work = temp + "\\" + m[2].str();

  // "CMDL" with its placeholders filled, then the template.
  const std::string expected = "\"" + work + "\\norvel.setup\" /sfx /sfxstorage \"" + work +
                               "\" /GetEdition:free /brandcode \"A\" /silent /x /srcpath \"" +
                               ShortPath(c.setup.parent_path()) + "\" /sfxname \"Demo Setup\"" +
                               (IsPackageOld() ? " /inet" : "");  // "/GetEdition:" asks for it
  EXPECT_EQ(r.commandLine, expected);

  // Everything the stub writes, beside the setup program.
  for (const char* name : {"setup.ovr", "norvel.setup", "SetupGUI.dll", "kvxOfferTool.exe",
                           "data1.pkg", "raw.dat", "setup.ini", "noise.bin"}) {
    EXPECT_EQ(r.files.count(name), 1u) << name;
  }
  EXPECT_EQ(r.files.size(), 8u);
  EXPECT_LT(r.files.at("data1.pkg").size, 300000u);
  EXPECT_EQ(r.files.at("noise.bin").size, 30000u);
  EXPECT_EQ(r.files.at("setup.ovr").size,
            std::filesystem::file_size(BinaryDir() / "demo" / "demo_setup.exe"));
  EXPECT_EQ(r.files.at("raw.dat").size, 20000u);
  EXPECT_EQ(r.files.at("SetupGUI.dll").size,
            std::filesystem::file_size(BinaryDir() / "res" / "placeholders" / "SetupGUI.dll"));
  for (const char* name : {"data1.pkg", "raw.dat", "setup.ini"}) {
    EXPECT_EQ(r.files.at(name).lastWrite, kEpoch) << name;
    EXPECT_EQ(r.files.at(name).lastAccess, kEpoch) << name;
  }
  EXPECT_TRUE(c.TempIsEmpty());
}

TEST(EndToEnd, TextDigestFormAndNoCommandLineText) {
  Case c;
  c.buildInputs.textDigest = true;
  c.buildInputs.commandLine.clear();
  c.buildInputs.files.resize(1);
  c.Build();
  const auto run = c.Run(u"/silent");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0u);
  const auto runs = c.Runs();
  ASSERT_EQ(runs.size(), 1u);
  // Without "CMDL" the arguments are the template alone, starting with a blank.
  const std::string line = runs[0].commandLine;
  EXPECT_NE(line.find("norvel.setup\"  /srcpath \""), std::string::npos) << line;
  EXPECT_TRUE(c.TempIsEmpty());
}

TEST(EndToEnd, ExitCodesAndRelaunch) {
  struct Row {
    const char* what;
    const char16_t* args;
    const char* exits;
    int holdMs;
    size_t runs;
    uint32_t exitCode;
  };
  // The stub deletes norvel.setup after each run; a setup program that asks
  // to run again keeps its file there (here by holding it open past the
  // stub's ten delete attempts, until its next run starts).
  const Row rows[] = {
      {"ends with 5", u"/silent", "5", 0, 1, 5},
      {"ends with 5, /msi", u"/silent /msi", "5", 0, 1, 1603},
      {"ends with 1223, /msi", u"/silent /msi", "1223", 0, 1, 1602},
      {"ends with 0x20000000, /msi", u"/silent /msi", "0x20000000", 0, 1, 0},
      {"ends with 0xC0000005", u"/silent", "0xC0000005", 0, 1, 0xC0000005},
      {"restart, then 0", u"/silent", "0x20000010,0", 30000, 2, 0},
      {"always restart", u"/silent", "0x20000010", 30000, 3, kRestart},
      {"always restart, /msi", u"/silent /msi", "0x20000010", 30000, 3, 1603},
  };
  Case c;
  c.Build();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(c.log);
    const auto run = c.Run(row.args, row.exits, row.holdMs, static_cast<int>(row.runs));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, row.exitCode);
    for (const auto& box : run.boxes) {
      ADD_FAILURE() << "box from " << ToUtf8(box.ownerImage) << ": " << ToUtf8(box.text);
    }
    EXPECT_EQ(c.Runs().size(), row.runs);
    EXPECT_TRUE(c.TempIsEmpty());
  }
}

TEST(EndToEnd, ProgramGoneBeforeTheSecondLaunch) {
  Case c;
  c.Build();
  // Asks to run again but leaves nothing at the path: the second launch
  // fails, reported as "spawning" with the launcher's code.
  const auto run = c.Run(u"", "0x20000010");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 2u);
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(ToUtf8(run.boxes[0].text),
            "An error 2 (00000002) has occured.\nLast performed operation was:\nspawning\n\n");
  EXPECT_EQ(c.Runs().size(), 1u);
  EXPECT_TRUE(c.TempIsEmpty());
}

// The working directories in `temp`, by name.
std::vector<std::string> WorkDirs(const std::filesystem::path& temp) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(temp)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(EndToEnd, AStoredFilesNameTakenByAFolderDuringTheRun) {
  // The working directory is new, so a folder of a stored file's name can
  // only be put there by another process while the stub runs: any process
  // of the user can write in TEMP (an elevated run's working directory is
  // shut to them). Here a watcher does it as soon as the directory appears,
  // while the stub is still checking and extracting a large stored file that
  // comes first.
  Case c;
  WriteFileBytes(c.dir / "big.bin", TestBytes(48 << 20, 3, false));
  c.buildInputs.files.insert(
      c.buildInputs.files.begin(),
      {U16(c.dir / "big.bin"), u"big.bin", pack::StoredFile::Form::kAsIs, PackMethod::kZlib});
  c.Build();
  bool planted = false;
  RunResult run;
  for (int attempt = 0; attempt < 3 && !planted; ++attempt) {
    std::filesystem::remove(c.log);
    std::thread watcher([&] {
      for (int i = 0; i < 20000 && !planted; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator(c.temp)) {
          // Fails when the stub has got there first: that attempt is lost.
          planted = CreateDirectoryW((entry.path() / "raw.dat").wstring().c_str(), nullptr);
          if (!planted) return;
        }
        Sleep(1);
      }
    });
    run = c.Run(u"");
    watcher.join();
    if (!planted) std::filesystem::remove_all(c.temp), std::filesystem::create_directory(c.temp);
  }
  ASSERT_TRUE(planted) << "the watcher never got there before the stub";
  ASSERT_TRUE(run.finished);
  // Opening a folder as a file is refused with access denied: the step that
  // writes the stored files fails with the system's code.
  EXPECT_EQ(run.exitCode, 5u);
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(ToUtf8(run.boxes[0].text),
            "An error 5 (00000005) has occured.\nLast performed operation was:\nextracting "
            "files\n\n");
  EXPECT_FALSE(std::filesystem::exists(c.log));  // nothing launched
  // The cleanup deletes entries without going into folders (it hands the
  // folder to the file delete, which cannot remove it), so the working
  // directory stays, holding the planted folder and nothing of the stub's.
  const auto left = WorkDirs(c.temp);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(WorkDirs(c.temp / left[0]), std::vector<std::string>{"raw.dat"});
  EXPECT_TRUE(std::filesystem::is_empty(c.temp / left[0] / "raw.dat"));
}

TEST(EndToEnd, AFileHeldOpenByAnotherProcessAtCleanup) {
  Case c;
  c.Build();
  // Every run asks for another; after the third, which the stub does not
  // follow, the setup program's helper still holds norvel.setup open for
  // 8 s, past the stub's delete attempts (2 s each) and its end.
  constexpr int kHoldMs = 8000;
  const auto run = c.Run(u"/silent", "0x20000010", kHoldMs);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, kRestart);  // the setup program's code: cleanup reports nothing
  EXPECT_TRUE(run.boxes.empty());
  EXPECT_EQ(c.Runs().size(), 3u);
  // The file that was held stays, and so does the working directory around
  // it; everything else of the run is gone.
  const auto left = WorkDirs(c.temp);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(WorkDirs(c.temp / left[0]), std::vector<std::string>{"norvel.setup"});
  // Once the helper lets go, the leftover can be removed.
  const std::filesystem::path work = c.temp / left[0];
  std::error_code error;
  for (int i = 0; i < 200 && std::filesystem::exists(work); ++i) {
    if (std::filesystem::remove_all(work, error) == static_cast<std::uintmax_t>(-1)) Sleep(100);
  }
  EXPECT_TRUE(c.TempIsEmpty());
}

TEST(EndToEnd, TamperedSetupIsRefusedBeforeAnythingRuns) {
  Case c;
  c.Build();
  auto bytes = ReadFileBytes(c.setup);
  const size_t stub = std::filesystem::file_size(BinaryDir() / "src" / "sfxstub" / "sfxstub.exe");
  for (size_t at : {size_t{100}, stub + 1000, bytes.size() - 49}) {
    SCOPED_TRACE(at);
    auto flipped = bytes;
    flipped[at] ^= 0x20;
    WriteFileBytes(c.setup, flipped);
    const auto run = c.Run(u"/silent");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1006u);
    EXPECT_FALSE(std::filesystem::exists(c.log));  // nothing launched
    EXPECT_TRUE(c.TempIsEmpty());
  }
  WriteFileBytes(c.setup, bytes);
  EXPECT_EQ(c.Run(u"/silent").exitCode, 0u);
}

TEST(EndToEnd, AutorunRunsTheCopyWhichDoesTheJob) {
  Case c;
  c.Build();
  const auto run = c.Run(u"/Autorun /silent");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0u);
  const auto runs = c.Runs();
  ASSERT_EQ(runs.size(), 1u);
  // The copy's source directory is the first instance's working directory,
  // and its argument text is "/silent".
  const std::string line = runs[0].commandLine;
  EXPECT_NE(line.find("/brandcode \"A\" /silent /srcpath \""), std::string::npos) << line;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex("/srcpath \"([^\"]*)\"")));
  const std::string src = m[1].str();
  const std::string tempShort = ShortPath(c.temp) + "\\";
  EXPECT_EQ(src.rfind(tempShort, 0), 0u) << src;     // inside the temporary folder,
  EXPECT_NE(src, ShortPath(c.setup.parent_path()));  // not where the setup file lies
  EXPECT_TRUE(c.TempIsEmpty());
}

// Setups made and code-signed on the Linux side (codesign_fixture.sh): the
// one code-signed through the packaging tool runs as the same setup without
// a code signature does; the one code-signed after it was finished is
// refused before anything runs.
std::filesystem::path CodeSigned(const char* name) {
  const char* dir = std::getenv("SFX_CODESIGNED");
  return std::filesystem::path(dir != nullptr ? dir : "") / name;
}

TEST(CodeSigned, RunsAsTheSetupWithoutCodeSignature) {
  std::map<std::string, ProbeRun> runs;
  for (const char* name : {"plain.exe", "signed.exe"}) {
    SCOPED_TRACE(name);
    Case c;
    std::filesystem::copy_file(CodeSigned(name), c.setup,
                               std::filesystem::copy_options::overwrite_existing);
    const auto run = c.Run(u"/silent /x");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(run.boxes.empty());
    const auto logged = c.Runs();
    ASSERT_EQ(logged.size(), 1u);
    runs[name] = logged[0];
    EXPECT_TRUE(c.TempIsEmpty());
  }
  const ProbeRun& plain = runs["plain.exe"];
  const ProbeRun& signedRun = runs["signed.exe"];
  for (const char* name : {"setup.ovr", "norvel.setup", "SetupGUI.dll", "kvxOfferTool.exe",
                           "data1.pkg", "raw.dat", "setup.ini"}) {
    EXPECT_EQ(plain.files.count(name), 1u) << name;
  }
  ASSERT_EQ(signedRun.files.size(), plain.files.size());
  for (const auto& [name, file] : plain.files) {
    SCOPED_TRACE(name);
    ASSERT_EQ(signedRun.files.count(name), 1u);
    EXPECT_EQ(signedRun.files.at(name).size, file.size);
  }
  for (const char* name : {"data1.pkg", "raw.dat", "setup.ini"}) {  // stored with their times
    EXPECT_EQ(signedRun.files.at(name).lastWrite, 1700000000) << name;
  }
  // The same command line but for the working directory's random name.
  const std::regex work("_nv_sfx\\.tm~[a-z][0-9]{5}");
  EXPECT_EQ(std::regex_replace(signedRun.commandLine, work, "W"),
            std::regex_replace(plain.commandLine, work, "W"));
}

TEST(CodeSigned, CodeSignedTheWrongWayRoundIsRefused) {
  Case c;
  std::filesystem::copy_file(CodeSigned("wrong.exe"), c.setup,
                             std::filesystem::copy_options::overwrite_existing);
  const auto run = c.Run(u"/silent");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 1006u);
  EXPECT_FALSE(std::filesystem::exists(c.log));  // nothing launched
  EXPECT_TRUE(c.TempIsEmpty());
}

}  // namespace
}  // namespace sfx
