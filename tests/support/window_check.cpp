/*
 * Checks a shown progress window from outside, and starts and stops programs for the tests.
 * ClipSize reads the frame size from the AVI resource's main header. ExpectProgressWindow compares
 * the window's size, place, rounded region and animation child against that size, then captures
 * the window repeatedly to see the animation move. ForegroundEvent resets a named manual-reset
 * event when created and when destroyed. StartedProgram applies environment changes only while it
 * starts the child and terminates the child on destruction if it is still running.
 */
#include "support/window_check.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <vector>

#include "window_watch.h"

namespace sfx::test {
namespace {

std::wstring ClassOf(HWND window) {
  wchar_t name[128] = {};
  // The buffer is zero-filled and GetClassNameW truncates to 127 characters, so the result is
  // always terminated.
  GetClassNameW(window, name, 128);
  return name;
}

std::string RegionText(HRGN region) {
  // A first call with no buffer returns the size needed; zero means failure and gives "?" without
  // reading the header.
  const DWORD size = GetRegionData(region, 0, nullptr);
  std::vector<char> data(size);
  auto* header = reinterpret_cast<RGNDATA*>(data.data());
  if (size == 0 || GetRegionData(region, size, header) == 0) return "?";
  std::string text;
  const auto* rects = reinterpret_cast<const RECT*>(header->Buffer);
  for (DWORD i = 0; i < header->rdh.nCount; ++i) {
    text += "[" + std::to_string(rects[i].left) + "," + std::to_string(rects[i].top) + " " +
            std::to_string(rects[i].right) + "," + std::to_string(rects[i].bottom) + "]";
  }
  return text;
}

// COLORREF keeps red in the low byte; this puts it on top, so red 0x12, green 0x34, blue 0x56
// gives 0x123456.
uint32_t Rgb(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }

}  // namespace

SIZE ClipSize(HMODULE module) {
  SIZE size = {0, 0};
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(129), L"AVI");
  // 72 bytes covers the height field at 68 plus its 4 bytes. A missing or short resource gives
  // {0,0}, which ExpectProgressWindow's ASSERT_GT rejects.
  if (found == nullptr || SizeofResource(module, found) < 72) return size;
  const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(module, found)));
  // "RIFF" size "AVI " "LIST" size "hdrl" "avih" size, then the main
  // header, whose width and height are its 9th and 10th fields.
  auto u32 = [&](size_t at) {
    return static_cast<LONG>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                             bytes[at + 3] << 24);
  };
  // 12 bytes of RIFF, 12 of LIST and 8 of avih tag and size put the main header at 32; the 9th and
  // 10th 4-byte fields sit 32 and 36 bytes into it, read little-endian.
  size.cx = u32(32 + 32);
  size.cy = u32(32 + 36);
  return size;
}

void ExpectProgressWindow(HWND window, SIZE clip) {
  ASSERT_NE(window, nullptr);
  ASSERT_GT(clip.cx, 0);
  EXPECT_EQ(ClassOf(window), L"AniProgressClass");
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  EXPECT_STREQ(title, L"Setup");

  const LONG style = GetWindowLongW(window, GWL_STYLE);
  const LONG exStyle = GetWindowLongW(window, GWL_EXSTYLE);
  EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, 0) << std::hex << style;
  EXPECT_NE(style & WS_VISIBLE, 0);
  EXPECT_NE(exStyle & WS_EX_APPWINDOW, 0) << std::hex << exStyle;
  EXPECT_EQ(exStyle & WS_EX_TOPMOST, 0) << std::hex << exStyle;
  EXPECT_EQ(GetWindow(window, GW_OWNER), nullptr);

  // The clip's size, in the middle of the primary screen.
  RECT rect = {};
  GetWindowRect(window, &rect);
  const int w = rect.right - rect.left;
  const int h = rect.bottom - rect.top;
  EXPECT_EQ(w, clip.cx);
  EXPECT_EQ(h, clip.cy);
  RECT client = {};
  GetClientRect(window, &client);
  EXPECT_EQ(client.right, clip.cx);
  EXPECT_EQ(client.bottom, clip.cy);
  // Integer halves: a 1920-pixel screen and a 301-pixel window give 960 - 150 = 810.
  EXPECT_EQ(rect.left, GetSystemMetrics(SM_CXSCREEN) / 2 - w / 2);
  EXPECT_EQ(rect.top, GetSystemMetrics(SM_CYSCREEN) / 2 - h / 2);

  // Rounded corners: the region of the rule, in window coordinates.
  HRGN region = CreateRectRgn(0, 0, 0, 0);
  EXPECT_NE(GetWindowRgn(window, region), ERROR);
  HRGN expected = CreateRoundRectRgn(0, 0, w + 1, h + 1, 15, 15);
  // Compared point by point: the system may keep the same area in other rectangles.
  HRGN difference = CreateRectRgn(0, 0, 0, 0);
  // XOR leaves nothing only when both regions cover the same points; both are printed on failure.
  EXPECT_EQ(CombineRgn(difference, region, expected, RGN_XOR), NULLREGION)
      << RegionText(region) << " against " << RegionText(expected);
  DeleteObject(difference);
  DeleteObject(expected);
  DeleteObject(region);

  // The animation control fills the window.
  HWND child = GetDlgItem(window, 1000);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(ClassOf(child), L"SysAnimate32");
  const LONG childStyle = GetWindowLongW(child, GWL_STYLE);
  const LONG wanted = WS_CHILD | WS_VISIBLE | ACS_TRANSPARENT | ACS_AUTOPLAY;
  EXPECT_EQ(childStyle & wanted, wanted) << std::hex << childStyle;
  EXPECT_EQ(childStyle & (ACS_CENTER | ACS_TIMER), 0) << std::hex << childStyle;
  RECT childRect = {};
  GetWindowRect(child, &childRect);
  EXPECT_EQ(childRect.left, rect.left);
  EXPECT_EQ(childRect.top, rect.top);
  EXPECT_EQ(childRect.right - childRect.left, clip.cx);
  EXPECT_EQ(childRect.bottom - childRect.top, clip.cy);

  // It animates: the screen under the window changes within a few frames.
  watch::Capture first;
  ASSERT_TRUE(watch::CaptureWindow(window, first));
  // The clip's background is transparent: the window's grey shows through.
  EXPECT_EQ(first.at(w / 2, 4), Rgb(GetSysColor(COLOR_BTNFACE))) << std::hex << first.at(w / 2, 4);
  bool moved = false;
  // Up to 20 captures 150 ms apart, about three seconds, stopping at the first change.
  for (int i = 0; i < 20 && !moved; ++i) {
    Sleep(150);
    watch::Capture later;
    ASSERT_TRUE(watch::CaptureWindow(window, later));
    moved = later.pixels != first.pixels;
  }
  EXPECT_TRUE(moved) << "the window's pixels did not change";
}

ForegroundEvent::ForegroundEvent()
    : event_(CreateEventW(nullptr, TRUE, FALSE, L"kvxSetupIsForeground")) {
  ResetEvent(event_.get());
}

ForegroundEvent::~ForegroundEvent() { ResetEvent(event_.get()); }

void ForegroundEvent::Signal() { SetEvent(event_.get()); }

StartedProgram::StartedProgram(const std::u16string& exe, const std::u16string& args,
                               const EnvList& env) {
  std::u16string line = u"\"" + exe + u"\" " + args;
  // CreateProcessW may write to the command line, so it gets a writable, null-terminated copy.
  std::vector<wchar_t> buffer(line.begin(), line.end());
  buffer.push_back(0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  // No environment block is passed, so the child inherits these changes; they are undone when the
  // constructor returns.
  ScopedEnv scoped(env);
  PROCESS_INFORMATION info = {};
  // On failure process_ stays empty, started() is false and the error is not kept.
  if (CreateProcessW(W(exe), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &info)) {
    process_.reset(info.hProcess);
    thread_.reset(info.hThread);
    pid_ = info.dwProcessId;
  }
}

StartedProgram::~StartedProgram() {
  // A zero timeout only polls; a process that has not ended is killed with exit code 0xDEAD and
  // waited on for up to 5 seconds.
  if (process_ && WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
    TerminateProcess(process_.get(), 0xDEAD);
    WaitForSingleObject(process_.get(), 5000);
  }
}

bool StartedProgram::Wait(DWORD ms, uint32_t& exitCode) {
  // A timeout or a failed wait both give false and leave exitCode unchanged.
  if (WaitForSingleObject(process_.get(), ms) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(process_.get(), &code);
  exitCode = code;
  return true;
}

}  // namespace sfx::test
