// The stub's own stack guard and failure handlers (stack_guard.cpp), linked
// into this program as into the stub: the guard is seeded before anything
// runs, and a smashed stack ends the process with the overrun code instead of
// returning through the damaged frame.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/u16.h"
#include "support/win_process.h"

extern "C" uintptr_t __stack_chk_guard;

namespace {

// Writes `count` bytes into a buffer of 8 on the stack; the count comes from
// outside so that the compiler cannot see the overrun.
__attribute__((noinline)) int Smash(size_t count) {
  char buffer[8];
  volatile char* target = buffer;
  for (size_t i = 0; i < count; ++i) target[i] = 'x';
  return buffer[0];
}

std::u16string OwnPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return reinterpret_cast<const char16_t*>(path);
}

TEST(StackGuard, SeededBeforeMainWithAZeroLowByte) {
  EXPECT_NE(__stack_chk_guard, 0u);
  EXPECT_EQ(__stack_chk_guard & 0xFF, 0u);
}

TEST(StackGuard, DiffersBetweenProcesses) {
  const auto a = sfx::test::RunProgram(OwnPath(), u"--print-guard", {});
  const auto b = sfx::test::RunProgram(OwnPath(), u"--print-guard", {});
  ASSERT_TRUE(a.finished && b.finished);
  EXPECT_NE(a.exitCode, b.exitCode);
}

TEST(StackGuard, ASmashedStackEndsTheProcessWithTheOverrunCode) {
  const auto run = sfx::test::RunProgram(OwnPath(), u"--smash", {});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0xC0000409u);  // STATUS_STACK_BUFFER_OVERRUN
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--print-guard") == 0) {
    return static_cast<int>(__stack_chk_guard);
  }
  if (argc == 2 && std::strcmp(argv[1], "--smash") == 0) {
    Smash(static_cast<size_t>(argc) * 32);
    return 0;  // not reached while the guard works
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
