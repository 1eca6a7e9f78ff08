// The default payload modules, built without the C runtime: the DLL loads
// (and unloads) in a process, the program runs and ends with 0.
#include <gtest/gtest.h>

#include <windows.h>

#include "support/test_support.h"
#include "support/win_process.h"

namespace sfx {
namespace {

using namespace test;

TEST(Placeholders, TheModuleLoadsAndTheProgramEndsWithZero) {
  const auto folder = BinaryDir() / "res" / "placeholders";
  HMODULE module = LoadLibraryW((folder / "SetupGUI.dll").wstring().c_str());
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_TRUE(FreeLibrary(module));

  const RunResult run = RunProgram(U16(folder / "kvxOfferTool.exe"), u"", {}, 10000);
  ASSERT_TRUE(run.started) << run.startError;
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0u);
}

}  // namespace
}  // namespace sfx
