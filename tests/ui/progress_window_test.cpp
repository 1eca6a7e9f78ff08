// The progress window in this process, under Wine: the window class, the
// window's shape and place, the animation, the named event, and starting
// and stopping. The test program carries the stub's artwork among its own
// resources. The cases run in this order, in one process: the window's
// state is process-wide.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include "support/window_check.h"
#include "ui/progress_window.h"
#include "win32/win32.h"
#include "window_watch.h"

namespace sfx {
namespace {

using test::ClipSize;
using test::ForegroundEvent;

// The animation control's class comes with the common controls, which the
// stub initialises first thing.
const bool commonControls = (InitCommonControls(), true);

HWND OwnProgressWindow() {
  return watch::FindProcessWindow(GetCurrentProcessId(), L"AniProgressClass");
}

// Waits up to `ms` for the window to show (`present`) or to be gone.
bool WaitForOwnWindow(bool present, DWORD ms) {
  const DWORD start = GetTickCount();
  for (;;) {
    HWND window = OwnProgressWindow();
    if (present ? window != nullptr && IsWindowVisible(window) : window == nullptr) break;
    if (GetTickCount() - start > ms) return false;
    Sleep(5);
  }
  return true;
}

// Every case starts with the class registered, as the stub does before it
// starts the window.
class ProgressWindow : public ::testing::Test {
 protected:
  void SetUp() override { RegisterProgressClass(GetModuleHandleW(nullptr)); }
};

BOOL CALLBACK CountProgressWindows(HWND window, LPARAM count) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  wchar_t cls[64] = {};
  GetClassNameW(window, cls, 64);
  if (pid == GetCurrentProcessId() && lstrcmpW(cls, L"AniProgressClass") == 0) {
    ++*reinterpret_cast<int*>(count);
  }
  return TRUE;
}

TEST(ProgressWindowNotStarted, StopDoesNothing) {
  const DWORD start = GetTickCount();
  StopProgressWindow();
  StopProgressWindow();
  EXPECT_LT(GetTickCount() - start, 1000u);
  EXPECT_EQ(OwnProgressWindow(), nullptr);
}

TEST_F(ProgressWindow, ClassAsRegistered) {
  HINSTANCE self = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  ASSERT_TRUE(GetClassInfoExW(self, L"AniProgressClass", &wc));
  EXPECT_EQ(wc.style, static_cast<UINT>(CS_HREDRAW | CS_VREDRAW));
  EXPECT_EQ(wc.lpfnWndProc, &ProgressWndProc);
  EXPECT_EQ(wc.cbClsExtra, 0);
  EXPECT_EQ(wc.cbWndExtra, 0);
  EXPECT_NE(wc.hIcon, nullptr);
  EXPECT_NE(wc.hIconSm, nullptr);
  EXPECT_EQ(wc.hCursor, nullptr);
  EXPECT_EQ(wc.hbrBackground, reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1)));
  EXPECT_EQ(wc.lpszMenuName, nullptr);
}

TEST_F(ProgressWindow, ShowsTheClipInARoundedCentredWindow) {
  ForegroundEvent event;  // not signalled
  EXPECT_EQ(StartProgressWindow(), 0);
  ASSERT_TRUE(WaitForOwnWindow(true, 10000));
  HWND window = OwnProgressWindow();
  test::ExpectProgressWindow(window, ClipSize(GetModuleHandleW(nullptr)));

  // A second start while the thread runs makes no second thread, hence no
  // second window.
  EXPECT_EQ(StartProgressWindow(), 0);
  Sleep(500);
  int windows = 0;
  EnumWindows(CountProgressWindows, reinterpret_cast<LPARAM>(&windows));
  EXPECT_EQ(windows, 1);
  EXPECT_EQ(OwnProgressWindow(), window);

  // The stop ends the thread with its window; a second stop does nothing.
  StopProgressWindow();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(OwnProgressWindow(), nullptr);
  const DWORD start = GetTickCount();
  StopProgressWindow();
  EXPECT_LT(GetTickCount() - start, 1000u);
}

TEST_F(ProgressWindow, DraggedFromAnyPoint) {
  ForegroundEvent event;
  StartProgressWindow();
  ASSERT_TRUE(WaitForOwnWindow(true, 10000));
  HWND window = OwnProgressWindow();
  RECT rect = {};
  GetWindowRect(window, &rect);
  for (POINT p : {POINT{rect.left + 1, rect.top + 7},
                  POINT{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2},
                  POINT{rect.right - 8, rect.bottom - 8}}) {
    const LRESULT hit = SendMessageW(window, WM_NCHITTEST, 0,
                                     MAKELPARAM(static_cast<short>(p.x), static_cast<short>(p.y)));
    EXPECT_EQ(hit, HTCAPTION) << p.x << "," << p.y;
  }
  StopProgressWindow();
  EXPECT_FALSE(IsWindow(window));
}

TEST_F(ProgressWindow, ClosesItselfWhenTheEventIsSignalled) {
  ForegroundEvent event;
  StartProgressWindow();
  ASSERT_TRUE(WaitForOwnWindow(true, 10000));
  // Signalled while the window shows: the next timer tick closes it. The
  // bound is generous for a busy machine; the tick itself is 100 ms.
  const DWORD signalled = GetTickCount();
  event.Signal();
  EXPECT_TRUE(WaitForOwnWindow(false, 5000));
  std::printf("window gone %lu ms after the event\n", GetTickCount() - signalled);
  // The thread has ended already; the stop only closes its handle.
  const DWORD start = GetTickCount();
  StopProgressWindow();
  EXPECT_LT(GetTickCount() - start, 2500u);
}

TEST_F(ProgressWindow, ClosesAtTheFirstTickWhenTheEventIsAlreadySignalled) {
  ForegroundEvent event;
  event.Signal();
  StartProgressWindow();
  // The window may be gone before a look finds it: what counts is that it
  // closes by itself, with no stop.
  EXPECT_TRUE(WaitForOwnWindow(false, 5000));
  Sleep(300);
  EXPECT_EQ(OwnProgressWindow(), nullptr);
  StopProgressWindow();
}

TEST_F(ProgressWindow, WithoutTheClassTheThreadStillEndsOnTheStop) {
  // No window can be made: the thread's loop runs all the same and ends
  // on the quit message, with the creation error as its exit code.
  HINSTANCE self = GetModuleHandleW(nullptr);
  ASSERT_TRUE(UnregisterClassW(L"AniProgressClass", self));
  // What the system reports for a window of an unknown class.
  SetLastError(0);
  ASSERT_EQ(
      CreateWindowExW(0, L"AniProgressClass", L"", 0, 0, 0, 1, 1, nullptr, nullptr, self, nullptr),
      nullptr);
  const DWORD noClass = GetLastError();
  ASSERT_NE(noClass, 0u);
  DWORD id = 0;
  const KernelHandle thread(CreateThread(nullptr, 0, ProgressThread, nullptr, 0, &id));
  ASSERT_TRUE(thread);
  EXPECT_EQ(WaitForSingleObject(thread.get(), 500), static_cast<DWORD>(WAIT_TIMEOUT));
  for (int i = 0; i < 500 && !PostThreadMessageW(id, WM_QUIT, 0, 0); ++i) Sleep(10);
  ASSERT_EQ(WaitForSingleObject(thread.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  GetExitCodeThread(thread.get(), &code);
  EXPECT_EQ(code, noClass);

  // The same through start and stop: nothing shows, and the stop ends the
  // thread by its quit message long before the forced end.
  StartProgressWindow();
  Sleep(300);
  EXPECT_EQ(OwnProgressWindow(), nullptr);
  const DWORD start = GetTickCount();
  StopProgressWindow();
  EXPECT_LT(GetTickCount() - start, 2500u);
}

}  // namespace
}  // namespace sfx
