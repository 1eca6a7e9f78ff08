// Watching another process's window from the outside: finding it, holding
// the process's main thread so that the window stays while it is looked at,
// and reading its pixels off the screen. Used by winrun (the demo's
// screenshot) and by the tests of the progress window.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace sfx::watch {

// The first top-level window of class `className` that belongs to process
// `pid`, or null.
HWND FindProcessWindow(DWORD pid, const wchar_t* className);

// Polls every millisecond until process `process` (id `pid`) shows a
// window of class `className`, the process ends or `timeoutMs` passes.
// Returns the window or null.
HWND WaitForProcessWindow(HANDLE process, DWORD pid, const wchar_t* className, DWORD timeoutMs);

// The pixels on the screen inside a window's rectangle, as 0x00RRGGBB,
// rows from the top.
struct Capture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Reads what the screen shows inside `window`'s rectangle. False when the
// window is gone or the screen cannot be read.
bool CaptureWindow(HWND window, Capture& capture);

// Writes a capture as a 24-bit BMP file.
bool WriteBmp(const Capture& capture, const wchar_t* path);

}  // namespace sfx::watch
