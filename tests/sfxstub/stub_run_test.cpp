// Whole runs of the real stub under Wine: exit codes, the error box and the
// working directory.
#include <gtest/gtest.h>

#include <windows.h>

#include "common/u16.h"
#include "support/test_support.h"
#include "support/win_process.h"

namespace sfx {
namespace {

using test::RunProgram;

std::u16string StubExe() {
  return test::U16(test::BinaryDir() / "src" / "sfxstub" / "sfxstub.exe");
}

// A private temporary folder for one run, so that whatever the stub leaves
// behind shows up here.
struct TempFolder {
  std::u16string path = test::U16(test::CaseDir("temp"));
  test::EnvList env() const { return {{u"TEMP", path}, {u"TMP", path}}; }
};

const char kStep0Start[] =
    "An error 1006 (000003EE) has occured.\nLast performed operation was:\n"
    "opening the self-extract archive\n\nTry to download setup file again.";

TEST(StubRun, NoArchive) {
  struct Case {
    const char16_t* args;
    uint32_t exitCode;
    bool box;
  };
  const Case cases[] = {
      {u"", 1006, true},
      {u"/silent", 1006, false},
      {u"/verysilent", 1006, false},
      {u"/oem", 1006, true},
      {u"/msi", 1603, true},
      {u"/silent /msi", 1603, false},
      {u"/MSI /SILENT", 1006, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.args));
    TempFolder temp;
    const auto run = RunProgram(StubExe(), c.args, temp.env());
    ASSERT_TRUE(run.started) << run.startError;
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, c.exitCode);
    ASSERT_EQ(run.boxes.size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(ToUtf8(run.boxes[0].caption), "Setup Selfextract");
      EXPECT_EQ(ToUtf8(run.boxes[0].text).rfind(kStep0Start, 0), 0u) << ToUtf8(run.boxes[0].text);
      // The box never sits behind the progress window.
      EXPECT_FALSE(run.boxes[0].progressWindowShown);
    }
    EXPECT_TRUE(test::ListFolder(temp.path).empty()) << "the working directory stays behind";
  }
}

TEST(StubRun, NoWorkingDirectoryMeansNothingWritten) {
  // No working directory can be made: the stub fails at once with 82
  // instead of writing into its current directory.
  TempFolder temp;
  // The thread id of the stub's main thread is not known before it runs:
  // take every name by a temp folder that cannot hold directories.
  const std::u16string notAFolder = temp.path + u"\\plain-file";
  test::WriteFileText(std::filesystem::u8path(ToUtf8(notAFolder)), "x");
  // "TEMP" names a file: the existence test passes, creating below it fails.
  const auto run = RunProgram(StubExe(), u"/silent", {{u"TEMP", notAFolder}, {u"TMP", u""}});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 82u);
  EXPECT_EQ(test::ListFolder(temp.path).size(), 1u);
}

TEST(StubRun, AutorunHandsOverToACopyInTheWorkingDirectory) {
  TempFolder temp;
  // The copy runs with " /oem": it opens no archive either and shows the box.
  const auto run = RunProgram(StubExe(), u"/Autorun /oem", temp.env());
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0u);  // the hand-off succeeded, whatever the copy returned
  ASSERT_EQ(run.boxes.size(), 1u);
  const std::string owner = ToUtf8(run.boxes[0].ownerImage);
  const std::string expectedFolder = ToUtf8(temp.path) + "\\_nv_sfx.tm~";
  EXPECT_EQ(owner.rfind(expectedFolder, 0), 0u) << owner;
  EXPECT_EQ(owner.substr(owner.size() - 12), "\\sfxstub.exe") << owner;
  EXPECT_TRUE(test::ListFolder(temp.path).empty());

  // With " /silent" the copy is silent: no box, 0, nothing left.
  TempFolder quiet;
  const auto silent = RunProgram(StubExe(), u"/Autorun /silent /msi", quiet.env());
  ASSERT_TRUE(silent.finished);
  EXPECT_EQ(silent.exitCode, 0u);  // never mapped
  EXPECT_TRUE(silent.boxes.empty());
  EXPECT_TRUE(test::ListFolder(quiet.path).empty());
}

}  // namespace
}  // namespace sfx
