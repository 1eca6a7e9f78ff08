// Starting a program and waiting for it, with a real child process.
#include <gtest/gtest.h>

#include <windows.h>

#include "common/u16.h"
#include "sfxstub/launcher.h"
#include "win32/win32.h"
#include "support/test_support.h"
#include "support/win_process.h"
#include "support/probe_log.h"

namespace sfx {
namespace {

// The demo program serves as the child. The tests choose its exit code through SFX_DEMO_EXITS and
// where it logs its command line through SFX_DEMO_LOG.
std::u16string SetupProbe() { return test::U16(test::BinaryDir() / "demo" / "demo_setup.exe"); }

// The result 0 means the child was started and waited for. The child's own code, even 0xC0000005
// or 0xFFFFFFFF, arrives unchanged through the out parameter, and the 12345 preset shows that the
// value is overwritten.
TEST(LaunchAndWait, PassesTheChildsExitCodeThroughIntact) {
  for (uint32_t code : {0u, 5u, 0x20000010u, 0xC0000005u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    test::ScopedEnv env(
        {{u"SFX_DEMO_EXITS", FromUtf8(std::to_string(code))}, {u"SFX_DEMO_LOG", u""}});
    uint32_t exitCode = 12345;
    EXPECT_EQ(LaunchAndWait(SetupProbe(), nullptr, &exitCode), 0u);
    EXPECT_EQ(exitCode, code);
  }
}

// All three runs append to one log, so ReadProbeLog returns them in call order.
TEST(LaunchAndWait, CommandLineAsTheChildSeesIt) {
  const auto dir = test::CaseDir();
  const auto log = dir / "probe.log";
  test::ScopedEnv env({{u"SFX_DEMO_LOG", test::U16(log)}, {u"SFX_DEMO_EXITS", u""}});
  const std::u16string probe = SetupProbe();
  const std::u16string empty;
  const std::u16string args = u"/srcpath \"C:\\a b\" %x%";
  ASSERT_EQ(LaunchAndWait(probe, nullptr, nullptr), 0u);
  ASSERT_EQ(LaunchAndWait(probe, &empty, nullptr), 0u);
  ASSERT_EQ(LaunchAndWait(probe, &args, nullptr), 0u);
  const auto runs = test::ReadProbeLog(log);
  ASSERT_EQ(runs.size(), 3u);
  const std::string quoted = "\"" + ToUtf8(probe) + "\"";
  EXPECT_EQ(runs[0].commandLine, quoted);        // absent: the quoted path alone
  EXPECT_EQ(runs[1].commandLine, quoted + " ");  // empty: the path and a blank
  EXPECT_EQ(runs[2].commandLine, quoted + " " + ToUtf8(args));
}

// A program that cannot be started gives kErrorFileNotFound as the result, and the out parameter
// is reset from 77 to 0 rather than left as it was.
TEST(LaunchAndWait, MissingProgram) {
  uint32_t exitCode = 77;
  EXPECT_EQ(LaunchAndWait(test::U16(test::CaseDir()) + u"\\missing.exe", nullptr, &exitCode),
            kErrorFileNotFound);
  EXPECT_EQ(exitCode, 0u);
  // Without an out-parameter the result is the same.
  EXPECT_EQ(LaunchAndWait(test::U16(test::CaseDir()) + u"\\missing.exe", nullptr, nullptr),
            kErrorFileNotFound);
}

// 40000 characters exceed the 32767-character limit, so the call returns kErrorFilenameExcedRange.
// It starts no child, which the absent log shows, and zeroes the exit code.
TEST(LaunchAndWait, CommandLineOverTheSystemLimitStartsNothing) {
  const auto log = test::CaseDir() / "probe.log";
  test::ScopedEnv env({{u"SFX_DEMO_LOG", test::U16(log)}});
  const std::u16string huge(40000, u'x');
  uint32_t exitCode = 77;
  EXPECT_EQ(LaunchAndWait(SetupProbe(), &huge, &exitCode), kErrorFilenameExcedRange);
  EXPECT_EQ(exitCode, 0u);
  EXPECT_FALSE(std::filesystem::exists(log));
  // A long command line within the limit is passed whole.
  const std::u16string longArgs(20000, u'y');
  ASSERT_EQ(LaunchAndWait(SetupProbe(), &longArgs, &exitCode), 0u);
  const auto runs = test::ReadProbeLog(log);
  ASSERT_EQ(runs.size(), 1u);
  // The length adds 3 for the two quotes around the path and the blank before the arguments.
  EXPECT_EQ(runs[0].commandLine.size(), SetupProbe().size() + 3 + longArgs.size());
}

}  // namespace
}  // namespace sfx
