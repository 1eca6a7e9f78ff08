// Libraries planted beside a real setup under the names of system libraries
// that are not among the system's known libraries, with Wine told to prefer
// a library found on the search path over its own: the stub loads none of
// them, in a run with its window (which loads the common controls) and in a
// silent one.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/u16.h"
#include "sfxpack/setup_builder.h"
#include "support/demo_key.h"
#include "support/test_support.h"
#include "support/win_process.h"

namespace sfx {
namespace {

using namespace test;

// The names planted, from the load order that the test runs with
// (WINEDLLOVERRIDES="name,name,...=n,b", set by the build for this test
// and inherited by every process it starts): Wine prefers a library found
// on the search path over its own for each. They are names of system
// libraries that are not among the system's known libraries, so a program's
// own folder is searched for them first when something loads them and the
// search is not restricted.
std::vector<std::string> PlantedNames() {
  const char* overrides = std::getenv("WINEDLLOVERRIDES");
  std::vector<std::string> names;
  if (overrides == nullptr) return names;
  const std::string text(overrides);
  std::string list = text.substr(0, text.find('='));
  for (size_t start = 0; start <= list.size();) {
    const size_t comma = std::min(list.find(',', start), list.size());
    if (comma > start) names.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

// Loaded under Wine before the first instruction of any program, whatever
// the program imports: Wine's C runtime imports advapi32, which imports
// version. On Windows the C runtime imports no advapi32, and advapi32
// imports no version, so version is not looked for beside the program
// there. Planted together with the others it makes Wine's own start hang in
// that chain, so it gets a folder of its own, where it serves to show that
// the load order takes effect.
constexpr char kLoadedByWineItself[] = "version";

// The libraries in `folder` that left their mark, after clearing the marks.
std::set<std::string> TakeMarks(const std::filesystem::path& folder) {
  std::set<std::string> loaded;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("loaded-", 0) != 0) continue;
    loaded.insert(name.substr(7));
    std::filesystem::remove(entry);
  }
  return loaded;
}

TEST(PlantedLibraries, NoneIsLoadedByTheStub) {
  const std::filesystem::path dir = CaseDir();
  const std::filesystem::path temp = dir / "temp";
  const std::filesystem::path log = dir / "setup.log";
  std::filesystem::create_directories(temp);
  pack::BuildInputs inputs;
  inputs.stubPath = U16(BinaryDir() / "src/sfxstub/sfxstub.exe");
  inputs.mainProgramPath = U16(BinaryDir() / "demo/demo_setup.exe");
  inputs.key = &DemoKey();
  inputs.sourceDateEpoch = 1700000000;
  const std::filesystem::path marker = BinaryDir() / "tests/sfxstub/planted_marker.dll";
  const std::vector<std::string> names = PlantedNames();
  ASSERT_GE(names.size(), 9u) << "no WINEDLLOVERRIDES from the build";

  // The same setup in two folders: one with every planted name but Wine's
  // own, one with that alone.
  auto plantedSetup = [&](const char* folder, bool wineOwn) {
    const std::filesystem::path bin = dir / folder;
    std::filesystem::create_directories(bin);
    const pack::PackResult built = pack::BuildSetup(inputs, U16(bin / "planted-setup.exe"));
    EXPECT_TRUE(built.ok()) << built.message;
    for (const std::string& name : names) {
      if ((name == kLoadedByWineItself) == wineOwn)
        std::filesystem::copy_file(marker, bin / (name + ".dll"));
    }
    return bin / "planted-setup.exe";
  };
  auto runSetup = [&](const std::filesystem::path& setup, const char16_t* args) {
    std::filesystem::remove(log);
    const auto run =
        RunProgram(U16(setup), args,
                   {{u"TEMP", U16(temp)}, {u"TMP", U16(temp)}, {u"SFX_DEMO_LOG", U16(log)}}, 60000);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(std::filesystem::exists(log)) << "the setup program did not run";
  };

  const std::filesystem::path control = plantedSetup("wine-own", true);
  runSetup(control, u"/silent");
  EXPECT_EQ(TakeMarks(control.parent_path()),
            std::set<std::string>{std::string(kLoadedByWineItself) + ".dll"})
      << "the load order did not take effect: the test shows nothing";

  const std::filesystem::path setup = plantedSetup("planted", false);
  for (const char16_t* args : {u"", u"/silent"}) {
    SCOPED_TRACE(ToUtf8(args));
    runSetup(setup, args);
    for (const std::string& library : TakeMarks(setup.parent_path())) {
      ADD_FAILURE() << library << " was loaded from beside the stub";
    }
  }
}

}  // namespace
}  // namespace sfx
