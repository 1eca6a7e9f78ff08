// The animated progress window, shown on a thread of its own while the stub
// works.
//
// The main thread registers, starts and stops the window; the window
// thread owns the window, its animation child and its timer. They share
// the instance handle, the window handle, the thread's handle and id and
// the handle of the named event "kvxSetupIsForeground" without a lock; the
// only message between them is the quit message of StopProgressWindow.
// Another process closes the window by signalling that event.
#pragma once

#include <windows.h>

#include "common/resource_ids.h"

namespace sfx {

constexpr int kProgramIconId = SFX_ICON_ID;
constexpr WORD kProgressAnimationResource = SFX_PROGRESS_CLIP_ID;  // type "AVI"
constexpr int kProgressAnimationId = 1000;                         // the child's control id

// Keeps the instance handle and registers the window class
// "AniProgressClass" (icon `kProgramIconId` of `instance`, button-face
// background, no cursor). Its result is not looked at: without the class
// the window thread runs without a window.
void RegisterProgressClass(HINSTANCE instance);

// Starts the window thread unless one runs already, then creates or opens
// the named event. Always 0. Main thread only.
int StartProgressWindow();

// Ends the window thread: posts it the quit message, waits at most 3000 ms
// and then terminates it. Harmless at any time, any number of times, and
// when nothing was started. Main thread only.
void StopProgressWindow();

// The window thread: creates the window, runs the message loop until the
// quit message (also without a window) and returns 0, or the system's code
// of the failed window creation.
DWORD WINAPI ProgressThread(void* unused);

// The window procedure of "AniProgressClass".
LRESULT CALLBACK ProgressWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace sfx
