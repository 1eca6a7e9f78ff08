// The installed-product check and the edition query under Wine: the
// edition query in this process with a set clock, and the whole check end
// to end through the real stub, with the product's registry keys written
// in the 32-bit view of the test prefix and a stand-in prodlink.dll
// (prodlink_probe.cpp) that answers as asked and records what it got.
// Every case that touches the product's registry keys lives in this one
// program, so that no test running beside it sees them.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "common/u16.h"
#include "sfxpack/setup_builder.h"
#include "sfxstub/clock.h"
#include "sfxstub/product_check.h"
#include "sfxstub/product_rules.h"
#include "sfxstub/run.h"
#include "win32/win32.h"
#include "support/demo_key.h"
#include "support/probe_log.h"
#include "support/test_support.h"
#include "support/win_process.h"
#include "ui/progress_window.h"
#include "window_watch.h"

namespace sfx {
namespace {

namespace fs = std::filesystem;
using namespace test;

constexpr uint32_t kBusy = 0x2000000A;
const char kBusyText[] =
    "Setup cannot be started at this time.\nnorvel is currently updating.\n"
    "Please wait until it finishes and run setup again.";

// ---------------------------------------------------------------------------
// The edition query, with the clock set.

int64_t LongAfterTheBuild() { return SystemTime() + 400LL * 86400; }
int64_t BeforeTheBuild() { return 86400; }

class ScopedClock {
 public:
  explicit ScopedClock(ClockFunction clock) : before_(SetClock(clock)) {}
  ~ScopedClock() { SetClock(before_); }

 private:
  ClockFunction before_;
};

TEST(EditionQuery, InetOnlyForAnOldStubAskedExactly) {
  struct Row {
    const char* what;
    ClockFunction clock;
    const char16_t* line;
    const char16_t* expected;
  };
  const Row rows[] = {
      {"old, asks", LongAfterTheBuild, u"/sfx /GetEdition:free /x",
       u"/sfx /GetEdition:free /x /inet"},
      {"old, asks at the end", LongAfterTheBuild, u"/GetEdition:", u"/GetEdition: /inet"},
      {"old, lower case", LongAfterTheBuild, u"/sfx /getedition:free", u"/sfx /getedition:free"},
      {"old, does not ask", LongAfterTheBuild, u"/sfx", u"/sfx"},
      {"new, asks", BeforeTheBuild, u"/sfx /GetEdition:free", u"/sfx /GetEdition:free"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScopedClock clock(row.clock);
    std::u16string line = row.line;
    ApplyEditionQuery(line);
    EXPECT_EQ(ToUtf8(line), ToUtf8(row.expected));
  }
}

bool ProgressWindowShown() {
  return watch::FindProcessWindow(GetCurrentProcessId(), L"AniProgressClass") != nullptr;
}

TEST(EditionQuery, WindowClosesOnlyWhenInetIsAdded) {
  RegisterProgressClass(GetModuleHandleW(nullptr));
  ScopedClock clock(LongAfterTheBuild);
  for (const auto& [line, closes] :
       {std::pair{u"/sfx", false}, std::pair{u"/GetEdition:x", true}}) {
    SCOPED_TRACE(ToUtf8(line));
    StartProgressWindow();
    // The window has a thread of its own: wait for it, at most a minute.
    for (int i = 0; i < 600 && !ProgressWindowShown(); ++i) Sleep(100);
    ASSERT_TRUE(ProgressWindowShown());
    std::u16string setupCommandLine = line;
    ApplyEditionQuery(setupCommandLine);
    EXPECT_EQ(setupCommandLine != line, closes);
    EXPECT_EQ(ProgressWindowShown(), !closes);
    StopProgressWindow();
  }
}

// ---------------------------------------------------------------------------
// The whole check through the real stub.

// The product's keys in the 32-bit view of the test prefix, removed when
// made and when gone: every case starts with no product installed.
class ProductKeys {
 public:
  ProductKeys() { Clear(); }
  ~ProductKeys() { Clear(); }
  ProductKeys(const ProductKeys&) = delete;
  ProductKeys& operator=(const ProductKeys&) = delete;

  void Create(const std::u16string& key) { Open(key); }

  // A text value of `type`; `withZero` false stores it without its
  // terminating zero.
  void Set(const std::u16string& key, const std::u16string& name, const std::u16string& value,
           bool withZero = true, DWORD type = REG_SZ) {
    RegKey k = Open(key);
    const DWORD bytes = static_cast<DWORD>((value.size() + (withZero ? 1 : 0)) * sizeof(char16_t));
    ASSERT_EQ(RegSetValueExW(k.get(), W(name), 0, type,
                             reinterpret_cast<const BYTE*>(value.c_str()), bytes),
              ERROR_SUCCESS);
  }

  static void Clear() {
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                            &software),
              ERROR_SUCCESS);
    RegKey owner(software);
    for (const wchar_t* vendor : {L"Tarnby Software", L"NORVEL Software"}) {
      const LONG rc = RegDeleteTreeW(software, vendor);
      ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) << rc;
      HKEY gone = nullptr;
      ASSERT_NE(RegOpenKeyExW(software, vendor, 0, KEY_READ | KEY_WOW64_32KEY, &gone),
                ERROR_SUCCESS);
    }
  }

 private:
  static RegKey Open(const std::u16string& key) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, W(key), 0, nullptr, 0,
                              KEY_WRITE | KEY_WOW64_32KEY, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    return RegKey(k);
  }
};

// What the stand-in library recorded in one run.
struct LibraryLog {
  std::vector<std::string> attached;  // the path of each library loaded
  int width = 0;                      // 8 or 16 when it was called, else 0
  std::string path;                   // the path it received
  std::string status;                 // the value behind the second argument
  bool names = false;                 // the path named an existing file
  bool window = false;                // the progress window existed at the call
  int freed = 0;                      // unloaded by FreeLibrary
  int calls = 0;
};

LibraryLog ReadLibraryLog(const fs::path& file) {
  LibraryLog log;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const size_t blank = line.find(' ');
    const std::string word = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (word == "attach") log.attached.push_back(rest);
    if (word == "call") {
      ++log.calls;
      log.width = std::stoi(rest);
      log.path = rest.substr(rest.find(' ') + 1);
    }
    if (word == "status") log.status = rest;
    if (word == "names") log.names = rest == "1";
    if (word == "window") log.window = rest == "1";
    if (word == "detach" && rest == "free") ++log.freed;
  }
  return log;
}

// The edition package files a setup carries.
enum class Package { kNis, kNisCapitals, kNbp, kNoPartFile, kOtherEdition };

std::vector<const char16_t*> PackageFiles(Package package) {
  switch (package) {
    case Package::kNis:
      return {u"part-prg1.rpk", u"prod-nis.rpk"};
    case Package::kNisCapitals:
      return {u"PART-PRG1.RPK", u"PROD-NIS.RPK"};
    case Package::kNbp:
      return {u"part-prg2.rpk", u"prod-nbp.rpk"};
    case Package::kNoPartFile:
      return {u"prod-nis.rpk", u"part-prx1.rpk"};
    case Package::kOtherEdition:
      return {u"part-prg1.rpk", u"prod-xyz.rpk"};
  }
  return {};
}

// The folders of one test program's run: installed products A and B with
// the stand-in library, N with a library lacking the export, E without a
// library, and a current folder holding libraries where a relative program
// folder would lead the loader.
struct World {
  fs::path dir = CaseDir();
  fs::path setupLog = dir / "setup.log";
  fs::path libraryLog = dir / "prodlink.log";
  std::map<char, fs::path> products;
  fs::path current = dir / "current";
  std::map<Package, fs::path> setups;

  World() {
    const fs::path library = BinaryDir() / "tests" / "sfxstub" / "prodlink" / "prodlink.dll";
    const fs::path noExport =
        BinaryDir() / "tests" / "sfxstub" / "prodlink-noexport" / "prodlink.dll";
    // A folder of 235 characters: above the 129 that a size counted in
    // characters would let through, within what the loader takes.
    fs::path deep = dir / "deep";
    const size_t want = 235;
    while (deep.wstring().size() + 11 + 2 <= want) deep /= std::string(10, 'd');
    deep /= std::string(want - deep.wstring().size() - 1, 'e');
    products = {{'A', dir / "prodA"},
                {'B', dir / "prodB"},
                {'N', dir / "prodN"},
                {'E', dir / "prodE"},
                {'D', deep}};
    for (const auto& [name, folder] : products) {
      fs::create_directories(folder / "Setup");
      if (name != 'E')
        fs::copy_file(name == 'N' ? noExport : library, folder / "Setup" / "prodlink.dll");
    }
    for (const fs::path& planted : {current / "Setup", current / "rel" / "Setup"}) {
      fs::create_directories(planted);
      fs::copy_file(library, planted / "prodlink.dll");
    }
    EXPECT_EQ(products['D'].wstring().size(), want);
    WriteFileText(dir / "edition.rpk", "edition package\r\n");
  }

  const fs::path& Setup(Package package) {
    auto it = setups.find(package);
    if (it != setups.end()) return it->second;
    pack::BuildInputs inputs;
    inputs.stubPath = U16(BinaryDir() / "src" / "sfxstub" / "sfxstub.exe");
    inputs.mainProgramPath = U16(BinaryDir() / "demo" / "demo_setup.exe");
    for (const char16_t* name : PackageFiles(package)) {
      inputs.files.push_back(
          {U16(dir / "edition.rpk"), name, pack::StoredFile::Form::kAsIs, PackMethod::kZlib});
    }
    inputs.sfxName = u"Edition Setup";
    inputs.commandLine = u"/sfx %CMDLINE%";
    inputs.key = &DemoKey();
    inputs.sourceDateEpoch = 1700000000;
    const fs::path out = dir / ("setup" + std::to_string(static_cast<int>(package)) + ".exe");
    const pack::PackResult r = pack::BuildSetup(inputs, U16(out));
    EXPECT_TRUE(r.ok()) << r.message;
    return setups[package] = out;
  }

  // "{A}" in a registry value stands for product A's folder, and so on.
  std::u16string Expand(std::u16string text) const {
    for (const auto& [name, folder] : products) {
      const std::u16string mark = std::u16string(u"{") + static_cast<char16_t>(name) + u"}";
      for (size_t at; (at = text.find(mark)) != std::u16string::npos;) {
        text.replace(at, mark.size(), U16(folder));
      }
    }
    return text;
  }
};

// Runs the stub with the current folder set to `current`.
RunResult RunStub(const fs::path& setup, const std::u16string& args, const EnvList& env,
                  const fs::path& current) {
  wchar_t before[MAX_PATH * 2] = {};
  GetCurrentDirectoryW(MAX_PATH * 2, before);
  EXPECT_TRUE(SetCurrentDirectoryW(current.wstring().c_str()));
  RunResult run = RunProgram(U16(setup), args, env, 120000);
  SetCurrentDirectoryW(before);
  return run;
}

const std::u16string kLegacy = kLegacyProductKey;
const std::u16string kCurrent1 = kCurrentProductKeys[0];
const std::u16string kCurrent2 = kCurrentProductKeys[1];

struct Value {
  const std::u16string* key;
  const char16_t* name;  // null: the key alone, without values
  std::u16string value;
  bool withZero = true;
  size_t padTo = 0;  // the value filled up with 'y' to this many characters
  DWORD type = REG_SZ;
};

enum class Launch { kWorkDir, kProductCopy, kNone };

struct Row {
  const char* what;
  Package package;
  std::vector<Value> registry;
  const char* answer;  // "result,status" of the library; status empty: left alone
  char from;           // the product whose library was loaded, 0: none
  int width;           // the path's character width in the call, 0: not called
  Launch launch;
  uint32_t exitCode = 0;
  const char16_t* args = u"/silent";
  bool busyBox = false;
  const char16_t* temp = u"temp";
};

void ApplyRegistry(ProductKeys& keys, const World& world, const std::vector<Value>& values) {
  for (const Value& v : values) {
    if (v.name == nullptr) {
      keys.Create(*v.key);
    } else {
      std::u16string value = world.Expand(v.value);
      if (value.size() < v.padTo) value.resize(v.padTo, u'y');
      keys.Set(*v.key, v.name, value, v.withZero, v.type);
    }
  }
}

// The stub's environment: its temporary folder, the setup program's log
// and exit codes, the library's log and its answer "result,status" (an
// empty status: left alone).
EnvList StubEnv(const World& world, const fs::path& temp, const std::string& answer,
                const char16_t* exits = u"", const char16_t* holdMs = u"",
                bool waitForWindow = false) {
  const size_t comma = answer.find(',');
  return {{u"SFX_PRODLINK_WAIT_WINDOW", waitForWindow ? u"1" : u""},
          {u"TEMP", U16(temp)},
          {u"TMP", U16(temp)},
          {u"SFX_DEMO_LOG", U16(world.setupLog)},
          {u"SFX_DEMO_EXITS", exits},
          {u"SFX_DEMO_HOLD_MS", holdMs},
          {u"SFX_PRODLINK_LOG", U16(world.libraryLog)},
          {u"SFX_PRODLINK_RESULT", FromUtf8(answer.substr(0, comma))},
          {u"SFX_PRODLINK_STATUS", FromUtf8(answer.substr(comma + 1))}};
}

void CheckRow(World& world, const Row& row) {
  ProductKeys keys;
  ApplyRegistry(keys, world, row.registry);
  fs::remove(world.setupLog);
  fs::remove(world.libraryLog);
  const fs::path temp = world.dir / fs::path(std::u16string(row.temp));
  fs::create_directories(temp);
  // Without options the stub shows its progress window; the library then
  // waits for it, so that its going away can be seen.
  const bool window = std::u16string_view(row.args).empty();
  const RunResult run = RunStub(world.Setup(row.package), row.args,
                                StubEnv(world, temp, row.answer, u"", u"", window), world.current);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, row.exitCode);

  const LibraryLog library = ReadLibraryLog(world.libraryLog);
  if (row.from == 0) {
    EXPECT_TRUE(library.attached.empty()) << library.attached[0];
  } else {
    ASSERT_EQ(library.attached.size(), 1u);
    const fs::path expected = world.products.at(row.from) / "Setup" / "prodlink.dll";
    EXPECT_EQ(library.attached[0], ToUtf8(U16(expected)));
    EXPECT_EQ(library.freed, 1) << "unloaded before the process ended";
  }
  EXPECT_EQ(library.width, row.width);
  if (row.width != 0) {
    EXPECT_EQ(library.calls, 1);
    EXPECT_EQ(library.status, "00000000");
    EXPECT_TRUE(library.names) << "the path names the extracted program: " << library.path;
    // The working directory's program; a legacy library gets the short
    // form of a path with characters above U+00FF.
    const std::u16string_view tempName = row.temp;
    const bool aboveLatin1 =
        std::any_of(tempName.begin(), tempName.end(), [](char16_t c) { return c > 0xFF; });
    if (row.width == 8 && aboveLatin1) {
      // Every component in its short form: "NORVEL~1.SET" and the like.
      EXPECT_NE(library.path.find('~'), std::string::npos) << library.path;
    } else {
      EXPECT_TRUE(std::regex_match(
          library.path, std::regex(".*\\\\_nv_sfx\\.tm~[a-z][0-9]{5}\\\\norvel\\.setup")))
          << library.path;
      EXPECT_EQ(library.path.rfind(ToUtf8(U16(temp)) + "\\", 0), 0u) << library.path;
    }
  }

  const std::vector<ProbeRun> runs = ReadProbeLog(world.setupLog);
  if (row.launch == Launch::kNone) {
    EXPECT_TRUE(runs.empty());
  } else {
    ASSERT_EQ(runs.size(), 1u);
    const std::string& line = runs[0].commandLine;
    const std::string option = " /spawnfordeleter";
    const bool endsWithOption =
        line.size() >= option.size() &&
        line.compare(line.size() - option.size(), option.size(), option) == 0;
    if (row.launch == Launch::kProductCopy) {
      const fs::path copy = world.products.at(row.from) / "Setup" / "Sfx" / "norvel.setup";
      EXPECT_EQ(runs[0].exe, ToUtf8(U16(copy)));
      EXPECT_TRUE(endsWithOption) << line;
      EXPECT_FALSE(fs::exists(copy)) << "deleted after the launch";
    } else {
      EXPECT_TRUE(std::regex_match(
          runs[0].exe, std::regex(".*\\\\_nv_sfx\\.tm~[a-z][0-9]{5}\\\\norvel\\.setup")))
          << runs[0].exe;
      EXPECT_EQ(runs[0].exe.rfind(ToUtf8(U16(temp)) + "\\", 0), 0u) << runs[0].exe;
      EXPECT_EQ(line.find("/spawnfordeleter"), std::string::npos) << line;
    }
  }

  for (size_t i = row.busyBox ? 1 : 0; i < run.boxes.size(); ++i) {
    ADD_FAILURE() << "box: " << ToUtf8(run.boxes[i].text);
  }
  ASSERT_EQ(run.boxes.size(), row.busyBox ? 1u : 0u);
  if (row.busyBox) {
    EXPECT_EQ(ToUtf8(run.boxes[0].text), kBusyText);
    EXPECT_EQ(ToUtf8(run.boxes[0].caption), "Setup Selfextract");
    // The window was there when the product answered, and gone when the
    // message came.
    EXPECT_EQ(library.window, window);
    EXPECT_FALSE(run.boxes[0].progressWindowShown);
  }
  EXPECT_TRUE(fs::is_empty(temp)) << "the working directory stays behind";
}

TEST(InstalledProduct, EndToEnd) {
  World world;
  const Value legacySrv{&kLegacy, u"Product", u"NV_SRV"};
  const Value legacyFolderA{&kLegacy, u"ProgramFolder", u"{A}"};
  const Value nis1{&kCurrent1, u"Product", u"nis"};
  const Value folder1A{&kCurrent1, u"ProgramFolder", u"{A}"};
  const std::vector<Value> currentA = {nis1, folder1A};
  const std::u16string tooLong(300, u'x');
  const Row rows[] = {
      {"no part-prg file: nothing happens", Package::kNoPartFile, currentA, "0,", 0, 0,
       Launch::kWorkDir},
      {"the current product takes the program", Package::kNis, currentA, "0,", 'A', 16,
       Launch::kProductCopy},
      {"PROD-NIS.RPK in capitals", Package::kNisCapitals, currentA, "0,", 'A', 16,
       Launch::kProductCopy},
      {"prod-nbp.rpk with a current NBP",
       Package::kNbp,
       {{&kCurrent1, u"Product", u"NBP"}, folder1A},
       "0,",
       'A',
       16,
       Launch::kProductCopy},
      {"another edition's package: no registry", Package::kOtherEdition, currentA, "0,", 0, 0,
       Launch::kWorkDir},
      {"legacy NV_SRV gets the 8-bit path",
       Package::kNis,
       {legacySrv,
        legacyFolderA,
        {&kCurrent1, u"Product", u"nis"},
        {&kCurrent1, u"ProgramFolder", u"{B}"}},
       "0,",
       'A',
       8,
       Launch::kProductCopy},
      {"legacy, a Latin-1 temporary folder goes as it is",
       Package::kNis,
       {legacySrv, legacyFolderA},
       "5,",
       'A',
       8,
       Launch::kWorkDir,
       0,
       u"/silent",
       false,
       u"temp-caf\u00E9"},
      {"legacy, a temporary folder above Latin-1 goes by its short form",
       Package::kNis,
       {legacySrv, legacyFolderA},
       "5,",
       'A',
       8,
       Launch::kWorkDir,
       0,
       u"/silent",
       false,
       u"temp-\u0416\u0443\u043A"},
      {"current, a temporary folder above Latin-1 goes as it is", Package::kNis, currentA, "5,",
       'A', 16, Launch::kWorkDir, 0, u"/silent", false, u"temp-\u0416\u0443\u043A"},
      {"legacy key holding nis, no current key",
       Package::kNis,
       {{&kLegacy, u"Product", u"nis"}, legacyFolderA},
       "0,",
       0,
       0,
       Launch::kWorkDir},
      {"both current keys: only the first",
       Package::kNis,
       {nis1, folder1A, {&kCurrent2, u"Product", u"nis"}, {&kCurrent2, u"ProgramFolder", u"{B}"}},
       "0,",
       'A',
       16,
       Launch::kProductCopy},
      {"the second current key",
       Package::kNis,
       {{&kCurrent2, u"Product", u"nbp"}, {&kCurrent2, u"ProgramFolder", u"{B}"}},
       "0,",
       'B',
       16,
       Launch::kProductCopy},
      {"no ProgramFolder: Norvel4ProgramFolder",
       Package::kNis,
       {nis1, {&kCurrent1, u"Norvel4ProgramFolder", u"{B}"}},
       "0,",
       'B',
       16,
       Launch::kProductCopy},
      {"a ProgramFolder too long for its buffer: Norvel4ProgramFolder",
       Package::kNis,
       {nis1,
        {&kCurrent1, u"ProgramFolder", tooLong},
        {&kCurrent1, u"Norvel4ProgramFolder", u"{B}"}},
       "0,",
       'B',
       16,
       Launch::kProductCopy},
      // The registry adds the zero to a text value that lacks it, or finds
      // the buffer too small; a value of another type comes as it is, and
      // the type is not looked at.
      {"a ProgramFolder filling its buffer without a zero: Norvel4ProgramFolder",
       Package::kNis,
       {nis1,
        {&kCurrent1, u"ProgramFolder", u"{A}\\", false, kProgramFolderCapacity, REG_BINARY},
        {&kCurrent1, u"Norvel4ProgramFolder", u"{B}"}},
       "0,",
       'B',
       16,
       Launch::kProductCopy},
      {"a Product of another type, without a zero",
       Package::kNis,
       {{&kCurrent1, u"Product", u"nis", false, 0, REG_BINARY}, folder1A},
       "0,",
       'A',
       16,
       Launch::kProductCopy},
      {"a program folder of 235 characters",
       Package::kNis,
       {nis1, {&kCurrent1, u"ProgramFolder", u"{D}"}},
       "0,",
       'D',
       16,
       Launch::kProductCopy},
      {"busy", Package::kNis, currentA, "1,0x2000000A", 'A', 16, Launch::kNone, kBusy, u"", true},
      {"busy, /silent", Package::kNis, currentA, "1,0x2000000A", 'A', 16, Launch::kNone, kBusy},
      {"busy, /msi", Package::kNis, currentA, "1,0x2000000A", 'A', 16, Launch::kNone, 1603, u"/msi",
       true},
      {"busy with result 0", Package::kNis, currentA, "0,0x2000000A", 'A', 16, Launch::kNone,
       kBusy},
      {"result 5: the working directory's program", Package::kNis, currentA, "5,", 'A', 16,
       Launch::kWorkDir},
      {"no library",
       Package::kNis,
       {nis1, {&kCurrent1, u"ProgramFolder", u"{E}"}},
       "0,",
       0,
       0,
       Launch::kWorkDir},
      {"no export",
       Package::kNis,
       {nis1, {&kCurrent1, u"ProgramFolder", u"{N}"}},
       "0,",
       'N',
       0,
       Launch::kWorkDir},
      {"an empty program folder",
       Package::kNis,
       {nis1, {&kCurrent1, u"ProgramFolder", u""}},
       "0,",
       0,
       0,
       Launch::kWorkDir},
      {"a relative program folder",
       Package::kNis,
       {nis1, {&kCurrent1, u"ProgramFolder", u"rel"}},
       "0,",
       0,
       0,
       Launch::kWorkDir},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CheckRow(world, row);
  }
}

TEST(InstalledProduct, ProductCopyIsDeletedAfterEveryLaunch) {
  World world;
  ProductKeys keys;
  ApplyRegistry(keys, world,
                {{&kCurrent1, u"Product", u"nis"}, {&kCurrent1, u"ProgramFolder", u"{A}"}});
  const fs::path temp = world.dir / "temp";
  fs::create_directories(temp);
  // The setup program asks to run again and holds its file past the
  // stub's delete attempts until the second launch has found it.
  const RunResult run =
      RunStub(world.Setup(Package::kNis), u"/silent",
              StubEnv(world, temp, "0,", u"0x20000010,0", u"60000"), world.current);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0u);
  const fs::path copy = world.products.at('A') / "Setup" / "Sfx" / "norvel.setup";
  const std::vector<ProbeRun> runs = ReadProbeLog(world.setupLog);
  ASSERT_EQ(runs.size(), 2u);
  for (const ProbeRun& r : runs) {
    EXPECT_EQ(r.exe, ToUtf8(U16(copy)));
    EXPECT_NE(r.commandLine.find(" /spawnfordeleter"), std::string::npos) << r.commandLine;
  }
  EXPECT_EQ(ReadLibraryLog(world.libraryLog).calls, 1);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST(InstalledProduct, NoLibraryFromARelativeFolder) {
  // In this process, unlike in the stub, the library search is not
  // restricted: here the loader takes a relative path below the current
  // folder, where a downloaded setup's current folder is the downloads.
  World world;
  const fs::path work = world.dir / "work";
  fs::create_directories(work);
  for (const char16_t* name : PackageFiles(Package::kNis))
    WriteFileText(work / fs::path(std::u16string(name)), "x");
  WriteFileText(work / "norvel.setup", "x");
  wchar_t before[MAX_PATH * 2] = {};
  GetCurrentDirectoryW(MAX_PATH * 2, before);
  ASSERT_TRUE(SetCurrentDirectoryW(world.current.wstring().c_str()));
  const std::pair<const char16_t*, char> rows[] = {{u"", 0}, {u"rel", 0}, {u"{A}", 'A'}};
  for (const auto& [folder, from] : rows) {
    SCOPED_TRACE(ToUtf8(folder));
    ProductKeys keys;
    ApplyRegistry(keys, world,
                  {{&kCurrent1, u"Product", u"nis"}, {&kCurrent1, u"ProgramFolder", folder}});
    fs::remove(world.libraryLog);
    ScopedEnv env({{u"SFX_PRODLINK_LOG", U16(world.libraryLog)}, {u"SFX_PRODLINK_RESULT", u"5"}});
    RunState run;
    run.workDir = U16(work);
    run.mainProgramPath = U16(work / "norvel.setup");
    run.setupCommandLine = u"/sfx";
    CheckInstalledProduct(run);
    const LibraryLog library = ReadLibraryLog(world.libraryLog);
    if (from == 0) {
      EXPECT_TRUE(library.attached.empty()) << library.attached[0];
    } else {
      ASSERT_EQ(library.attached.size(), 1u);
      EXPECT_EQ(library.calls, 1);
      EXPECT_EQ(library.freed, 1);
    }
    EXPECT_EQ(ToUtf8(run.setupCommandLine), "/sfx");
    EXPECT_EQ(run.mainProgramPath, U16(work / "norvel.setup"));
  }
  SetCurrentDirectoryW(before);
}

}  // namespace
}  // namespace sfx
