// The progress window of the real stub under Wine: shown in a plain run,
// closed by the named event while the stub goes on, never shown with the
// quiet options, and gone before the setup program starts.
//
// The window lives only while the stub works. To look at it, a test waits
// for it to appear and then holds the stub's main thread (the window has a
// thread of its own and keeps animating); the setup carries a large stored
// file so that the stub works long enough for the window to be seen.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>

#include "common/u16.h"
#include "sfxpack/setup_builder.h"
#include "signature/pem_keys.h"
#include "support/probe_log.h"
#include "support/test_support.h"
#include "support/window_check.h"
#include "window_watch.h"

namespace sfx {
namespace {

using namespace test;

constexpr int kAttempts = 3;  // a window missed by the watcher is looked for again

std::u16string Built(const std::filesystem::path& relative) { return U16(BinaryDir() / relative); }

const DsaPrivateKey& Key() {
  static DsaPrivateKey key = [] {
    DsaPrivateKey k;
    const auto path = U16(SourceDir() / "keys" / "demo" / "slot1-private.pem");
    EXPECT_TRUE(ReadDsaPrivateKey(path.c_str(), k).ok());
    return k;
  }();
  return key;
}

// One setup for all cases: the demo setup program and 48 MiB stored as is.
struct WindowSetup {
  std::filesystem::path dir = CaseDir();
  std::filesystem::path temp = dir / "temp";
  std::filesystem::path log = dir / "setup.log";
  std::filesystem::path exe = dir / "window-setup.exe";

  WindowSetup() {
    std::filesystem::create_directories(temp);
    WriteFileBytes(dir / "large.bin", TestBytes(48 << 20, 7, false));
    pack::BuildInputs inputs;
    inputs.stubPath = Built("src/sfxstub/sfxstub.exe");
    inputs.mainProgramPath = Built("demo/demo_setup.exe");
    inputs.mainMethod = PackMethod::kZlib;
    inputs.files = {
        {U16(dir / "large.bin"), u"large.bin", pack::StoredFile::Form::kAsIs, PackMethod::kZlib}};
    inputs.sfxName = u"Window Setup";
    inputs.key = &Key();
    inputs.sourceDateEpoch = 1700000000;
    const pack::PackResult r = pack::BuildSetup(inputs, U16(exe));
    EXPECT_TRUE(r.ok()) << r.message;
  }

  EnvList Env() const {
    return {{u"TEMP", U16(temp)}, {u"TMP", U16(temp)}, {u"SFX_DEMO_LOG", U16(log)}};
  }
};

WindowSetup& TheSetup() {
  static WindowSetup setup;
  return setup;
}

SIZE StubClipSize() {
  const ModuleHandle stub(
      LoadLibraryExW(W(Built("src/sfxstub/sfxstub.exe")), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  return ClipSize(stub.get());
}

// Runs the setup until its window is seen, then calls `look` with the main
// thread held, lets the stub go on and checks that it ends normally.
void WithWindowOfARun(const std::function<void(HWND)>& look) {
  WindowSetup& setup = TheSetup();
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::filesystem::remove(setup.log);
    StartedProgram stub(U16(setup.exe), u"", setup.Env());
    ASSERT_TRUE(stub.started());
    HWND window =
        watch::WaitForProcessWindow(stub.process(), stub.pid(), L"AniProgressClass", 60000);
    if (window != nullptr) {
      // Seen while it is being made: its own thread finishes and shows it.
      SuspendThread(stub.mainThread());
      const DWORD seen = GetTickCount();
      while (IsWindow(window) && !IsWindowVisible(window) && GetTickCount() - seen < 5000) Sleep(5);
      if (IsWindowVisible(window)) {
        Sleep(200);
        look(window);
      } else {
        window = nullptr;
      }
      ResumeThread(stub.mainThread());
    }
    uint32_t code = 0;
    ASSERT_TRUE(stub.Wait(60000, code));
    EXPECT_EQ(code, 0u);
    const auto runs = ReadProbeLog(setup.log);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(runs[0].progressWindow) << "the window was still there when setup started";
    EXPECT_TRUE(std::filesystem::is_empty(setup.temp));
    if (window != nullptr) return;
    std::printf("attempt %d: the run ended before its window was seen\n", attempt);
  }
  FAIL() << "no progress window seen in " << kAttempts << " runs";
}

TEST(StubWindow, PlainRunShowsTheWindowUntilSetupStarts) {
  ForegroundEvent event;
  const SIZE clip = StubClipSize();
  EXPECT_EQ(clip.cx, 199);
  EXPECT_EQ(clip.cy, 133);
  WithWindowOfARun([&](HWND window) { ExpectProgressWindow(window, clip); });
}

TEST(StubWindow, SignalledEventClosesTheWindowAndTheStubGoesOn) {
  ForegroundEvent event;
  WithWindowOfARun([&](HWND window) {
    const DWORD signalled = GetTickCount();
    event.Signal();
    while (IsWindow(window) && GetTickCount() - signalled < 5000) Sleep(5);
    EXPECT_FALSE(IsWindow(window));
    std::printf("window gone %lu ms after the event\n", GetTickCount() - signalled);
  });
}

TEST(StubWindow, QuietOptionsShowNoWindow) {
  ForegroundEvent event;
  WindowSetup& setup = TheSetup();
  struct Row {
    const char16_t* args;
    uint32_t exitCode;
  };
  for (const Row& row :
       {Row{u"/silent", 0}, Row{u"/verysilent", 0}, Row{u"/oem", 0}, Row{u"/msi", 0}}) {
    SCOPED_TRACE(ToUtf8(row.args));
    std::filesystem::remove(setup.log);
    StartedProgram stub(U16(setup.exe), row.args, setup.Env());
    ASSERT_TRUE(stub.started());
    // Looked for every millisecond for the whole run.
    EXPECT_EQ(watch::WaitForProcessWindow(stub.process(), stub.pid(), L"AniProgressClass", 60000),
              nullptr);
    uint32_t code = 0;
    ASSERT_TRUE(stub.Wait(60000, code));
    EXPECT_EQ(code, row.exitCode);
    EXPECT_EQ(ReadProbeLog(setup.log).size(), 1u);
  }
}

}  // namespace
}  // namespace sfx
