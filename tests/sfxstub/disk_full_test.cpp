// The real stub under Wine with its temporary folder on a small tmpfs that
// is filled up to leave just so much room that the disk fills at a chosen
// point of the run: while the main program is unpacked, while it is copied
// to the program that is started, while a stored file is written, and while
// a resource module is dropped. Each fails at its step with the system's
// code, nothing cut short is started, and nothing of the run is left.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "common/u16.h"
#include "sfxpack/setup_builder.h"
#include "support/demo_key.h"
#include "support/test_support.h"
#include "support/win_process.h"
#include "win32/win32.h"

namespace sfx {
namespace {

using namespace test;

std::filesystem::path Built(const std::filesystem::path& relative) {
  return BinaryDir() / relative;
}

// The tmpfs mounted by tiny_temp.sh for this test, or empty.
std::filesystem::path TinyTemp() {
  const char* path = std::getenv("SFX_TINY_TEMP");
  if (path == nullptr) return {};
  const std::filesystem::path dir = std::filesystem::u8path(path);
  return std::filesystem::exists(dir / ".mounted") ? dir : std::filesystem::path();
}

uint64_t FreeBytes(const std::filesystem::path& dir) {
  ULARGE_INTEGER available = {};
  GetDiskFreeSpaceExW(dir.wstring().c_str(), &available, nullptr, nullptr);
  return available.QuadPart;
}

// Leaves about `room` bytes free on the file system of `dir`, by a filler
// file there.
void LeaveRoom(const std::filesystem::path& dir, uint64_t room) {
  const std::filesystem::path filler = dir / "filler";
  std::filesystem::remove(filler);
  const uint64_t free = FreeBytes(dir);
  ASSERT_GT(free, room + 65536) << "the tmpfs is too small for this case";
  const FileHandle file(
      CreateFileW(filler.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file);
  std::vector<char> piece(1 << 20, 'f');
  uint64_t left = free - room;
  while (left > 0) {
    const DWORD n = static_cast<DWORD>(std::min<uint64_t>(left, piece.size()));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), piece.data(), n, &written, nullptr));
    left -= written;
  }
}

TEST(DiskFull, EachStepFailsWithTheSystemsCodeAndStartsNothing) {
  const std::filesystem::path temp = TinyTemp();
  if (temp.empty()) GTEST_SKIP() << "no tmpfs (tiny_temp.sh needs root): the disk-full cases skip";

  const std::filesystem::path dir = CaseDir();
  const std::filesystem::path setup = dir / "setup.exe";
  const std::filesystem::path log = dir / "setup.log";
  constexpr uint64_t kStored = 300000;
  WriteFileBytes(dir / "data.bin", TestBytes(kStored, 5, false));
  pack::BuildInputs inputs;
  inputs.stubPath = U16(Built("src/sfxstub/sfxstub.exe"));
  inputs.mainProgramPath = U16(Built("demo/demo_setup.exe"));
  inputs.mainMethod = PackMethod::kLzma;
  inputs.files = {
      {U16(dir / "data.bin"), u"data.bin", pack::StoredFile::Form::kAsIs, PackMethod::kZlib}};
  inputs.key = &DemoKey();
  inputs.sourceDateEpoch = 1700000000;
  const pack::PackResult built = pack::BuildSetup(inputs, U16(setup));
  ASSERT_TRUE(built.ok()) << built.message;

  // The tmpfs gives files whole pages: a room that is to hold the steps
  // before the module and not the module counts the pages those files take
  // (the placeholder module is a single page).
  constexpr uint64_t kPage = 4096;
  const auto pages = [](uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; };
  const uint64_t program = std::filesystem::file_size(Built("demo/demo_setup.exe"));
  const uint64_t module = std::filesystem::file_size(Built("res/placeholders/SetupGUI.dll"));
  // A stored file's code is the runtime's: 112 (ERROR_DISK_FULL) on
  // Windows, where a write that does not fit fails whole. Wine's runtime
  // reports a write cut short by a full disk as EINVAL, which maps to 87.
  constexpr uint32_t kWineShortWrite = 87;
  struct Row {
    const char* where;
    uint64_t room;  // what is free when the run starts
    const char* step;
    uint32_t code;
    uint32_t codeUnderWine;
  };
  const Row rows[] = {
      {"unpacking the main program", program / 2, "extracting main exe", 82,
       82},  // ERROR_CANNOT_MAKE
      {"copying it to the program that is started", program + program / 2, "extracting main exe",
       112, 112},
      {"writing a stored file", 2 * program + kStored / 2, "extracting files", 112,
       kWineShortWrite},
      {"dropping a resource module", 2 * pages(program) + pages(kStored) + pages(module) / 2,
       "spawning", 112, 112},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    std::filesystem::remove(log);
    LeaveRoom(temp, row.room);
    const auto run = RunProgram(
        U16(setup), u"", {{u"TEMP", U16(temp)}, {u"TMP", U16(temp)}, {u"SFX_DEMO_LOG", U16(log)}});
    ASSERT_TRUE(run.finished);
    EXPECT_TRUE(run.exitCode == row.code || run.exitCode == row.codeUnderWine) << run.exitCode;
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_NE(ToUtf8(run.boxes[0].text).find(std::string("\n") + row.step), std::string::npos)
        << ToUtf8(run.boxes[0].text);
    EXPECT_FALSE(std::filesystem::exists(log)) << "a setup program was started";
    for (const auto& entry : std::filesystem::directory_iterator(temp)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "filler" || name == ".mounted") << name << " left behind";
    }
  }
  std::filesystem::remove(temp / "filler");
}

}  // namespace
}  // namespace sfx
