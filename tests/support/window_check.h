// Checks of the progress window shared by the tests that show it, in the
// test's own process and in the real stub's.
#pragma once

#include <windows.h>

#include <string>

#include "support/win_process.h"
#include "win32/win32.h"

namespace sfx::test {

// The frame size of the clip "AVI" 129 among `module`'s resources.
SIZE ClipSize(HMODULE module);

// Expects everything about a shown progress window that can be seen from
// outside: class, title, styles, size `clip`, place, region, animation
// child, and that the animation moves.
void ExpectProgressWindow(HWND window, SIZE clip);

// The named event "kvxSetupIsForeground", not signalled while this object
// lives unless Signal() is called; reset again when it goes.
class ForegroundEvent {
 public:
  ForegroundEvent();
  ~ForegroundEvent();
  ForegroundEvent(const ForegroundEvent&) = delete;
  ForegroundEvent& operator=(const ForegroundEvent&) = delete;
  void Signal();

 private:
  KernelHandle event_;
};

// A program started with changed environment variables and left running;
// terminated when this object goes if it has not ended.
class StartedProgram {
 public:
  StartedProgram(const std::u16string& exe, const std::u16string& args, const EnvList& env);
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  bool started() const { return process_.valid(); }
  HANDLE process() const { return process_.get(); }
  DWORD pid() const { return pid_; }
  HANDLE mainThread() const { return thread_.get(); }
  // Waits for the end; false when it does not end within `ms`.
  bool Wait(DWORD ms, uint32_t& exitCode);

 private:
  KernelHandle process_;
  KernelHandle thread_;
  DWORD pid_ = 0;
};

}  // namespace sfx::test
