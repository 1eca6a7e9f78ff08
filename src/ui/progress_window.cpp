#include "ui/progress_window.h"

#include <commctrl.h>

#include <atomic>

#include "win32/win32.h"

namespace sfx {
namespace {

constexpr wchar_t kClassName[] = L"AniProgressClass";
constexpr wchar_t kEventName[] = L"kvxSetupIsForeground";
constexpr UINT_PTR kPollTimer = 1;
constexpr UINT kPollPeriodMs = 100;
constexpr DWORD kEventWaitMs = 10;
constexpr DWORD kStopWaitMs = 3000;
constexpr int kCornerEllipse = 15;
constexpr DWORD kFrameBits = WS_OVERLAPPEDWINDOW;

// Shared by the main thread and the window thread without a lock (see the
// header). Atomics keep each single read and write whole.
HINSTANCE instanceHandle = nullptr;
const wchar_t* windowTitle = L"";
WORD animationId = 0;
std::atomic<HWND> windowHandle{nullptr};
KernelHandle threadHandle;  // main thread only
DWORD threadId = 0;         // main thread only
std::atomic<HANDLE> eventHandle{nullptr};

HWND AnimationChild(HWND window) { return GetDlgItem(window, kProgressAnimationId); }

void CloseEvent() { KernelHandle closed(eventHandle.exchange(nullptr)); }

// The window closes itself when another process signals the event: it is
// destroyed, and the thread's loop ends after the current message.
void SelfStop(HWND window) {
  DestroyWindow(window);
  windowHandle.store(nullptr);
  PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 0, 0);
}

void CreateAnimation(HWND window) {
  HWND child = CreateWindowExW(
      0, ANIMATE_CLASSW, nullptr, WS_CHILD | ACS_TRANSPARENT | ACS_AUTOPLAY, 0, 0, 0, 0, window,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(kProgressAnimationId)), instanceHandle, nullptr);
  if (child == nullptr) return;
  // No module handle: the control loads the clip from its own instance,
  // the program's. Without ACS_CENTER the control takes the clip's size.
  SendMessageW(child, ACM_OPENW, 0, reinterpret_cast<LPARAM>(MAKEINTRESOURCEW(animationId)));
  SetWindowPos(child, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  SendMessageW(child, ACM_PLAY, static_cast<WPARAM>(-1), MAKELONG(0, -1));
  ShowWindow(child, SW_SHOW);
}

}  // namespace

LRESULT CALLBACK ProgressWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      CreateAnimation(window);
      SetTimer(window, kPollTimer, kPollPeriodMs, nullptr);
      return 0;
    case WM_DESTROY:
      CloseEvent();
      if (HWND child = AnimationChild(window)) SendMessageW(child, ACM_OPENW, 0, 0);
      return DefWindowProcW(window, message, wParam, lParam);
    case WM_NCHITTEST:
      return HTCAPTION;
    case WM_TIMER:
      if (wParam == kPollTimer) {
        // Before the event exists the wait fails, which counts as not
        // signalled.
        HANDLE event = eventHandle.load();
        if (event != nullptr && WaitForSingleObject(event, kEventWaitMs) == WAIT_OBJECT_0) {
          SelfStop(window);
        }
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

DWORD WINAPI ProgressThread(void*) {
  DWORD exitCode = 0;
  HWND window = CreateWindowExW(WS_EX_APPWINDOW, kClassName, windowTitle, kFrameBits, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                instanceHandle, nullptr);
  if (window == nullptr) {
    exitCode = GetLastError();
  } else {
    windowHandle.store(window);
    SetWindowLongW(window, GWL_STYLE, GetWindowLongW(window, GWL_STYLE) & ~kFrameBits);
    SetWindowPos(window, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    if (HWND child = AnimationChild(window)) {
      RECT clip = {};
      GetWindowRect(child, &clip);
      SetWindowPos(window, nullptr, 0, 0, clip.right - clip.left, clip.bottom - clip.top,
                   SWP_NOMOVE | SWP_NOZORDER);
    }
    RECT client = {};
    GetClientRect(window, &client);
    const int w = client.right;
    const int h = client.bottom;
    // The window owns the region from here on.
    SetWindowRgn(window, CreateRoundRectRgn(0, 0, w + 1, h + 1, kCornerEllipse, kCornerEllipse),
                 TRUE);
    const int x = GetSystemMetrics(SM_CXSCREEN) / 2 - w / 2;
    const int y = GetSystemMetrics(SM_CYSCREEN) / 2 - h / 2;
    SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
  }

  // Runs without a window too, so that the quit message can end it.
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // A window still there goes with its thread; destroying it here closes
  // the clip as a self-stop does, and the event goes in every case.
  if (HWND left = windowHandle.exchange(nullptr)) DestroyWindow(left);
  CloseEvent();
  return exitCode;
}

void RegisterProgressClass(HINSTANCE instance) {
  instanceHandle = instance;
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = ProgressWndProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kProgramIconId));
  wc.hIconSm = LoadIconW(instance, MAKEINTRESOURCEW(kProgramIconId));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);
}

int StartProgressWindow() {
  windowTitle = L"Setup";
  animationId = kProgressAnimationResource;
  if (!threadHandle) {
    threadHandle.reset(CreateThread(nullptr, 0, ProgressThread, nullptr, 0, &threadId));
  }
  if (eventHandle.load() == nullptr) {
    // Manual reset, not signalled when new; an existing one keeps its state.
    eventHandle.store(CreateEventW(nullptr, TRUE, FALSE, kEventName));
  }
  return 0;
}

void StopProgressWindow() {
  windowHandle.store(nullptr);
  if (!threadHandle) return;
  // The quit message can only be posted once the thread has a message
  // queue; a stop that comes right after the start tries again until the
  // thread has one or has ended, within the same time limit.
  const DWORD start = GetTickCount();
  DWORD waited = 0;
  while (!PostThreadMessageW(threadId, WM_QUIT, 0, 0) && waited < kStopWaitMs) {
    if (WaitForSingleObject(threadHandle.get(), 5) == WAIT_OBJECT_0) break;
    waited = GetTickCount() - start;
  }
  waited = GetTickCount() - start;
  const DWORD left = waited < kStopWaitMs ? kStopWaitMs - waited : 0;
  if (WaitForSingleObject(threadHandle.get(), left) != WAIT_OBJECT_0) {
    TerminateThread(threadHandle.get(), 0);
  }
  threadHandle.reset();
}

}  // namespace sfx
