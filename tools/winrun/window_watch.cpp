/*
 * Finds a process's top-level window by class through EnumWindows, and polls for it while the
 * process runs. Copies the screen pixels inside that window's rectangle into a Capture, and writes
 * a Capture out as a bottom-up 24-bit BMP.
 */
#include "window_watch.h"

#include <cstdio>

namespace sfx::watch {
namespace {

struct Search {
  DWORD pid;
  const wchar_t* className;
  HWND found;
};

// Returning FALSE stops EnumWindows at the first window of the right process and class, while TRUE
// goes on. Class names are cut to 127 characters before the compare.
BOOL CALLBACK Match(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != search->pid) return TRUE;
  wchar_t cls[128] = {};
  GetClassNameW(window, cls, 128);
  if (lstrcmpW(cls, search->className) != 0) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

HWND FindProcessWindow(DWORD pid, const wchar_t* className) {
  Search search{pid, className, nullptr};
  EnumWindows(Match, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND WaitForProcessWindow(HANDLE process, DWORD pid, const wchar_t* className, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (HWND window = FindProcessWindow(pid, className)) return window;
    // The 1 ms wait serves both as the poll's pause and as the check that the process has ended.
    // The unsigned difference of tick counts stays correct across their wrap.
    if (WaitForSingleObject(process, 1) == WAIT_OBJECT_0) return nullptr;
    if (GetTickCount() - start > timeoutMs) return nullptr;
  }
}

bool CaptureWindow(HWND window, Capture& capture) {
  RECT rect = {};
  if (!GetWindowRect(window, &rect)) return false;
  const int w = rect.right - rect.left;
  const int h = rect.bottom - rect.top;
  if (w <= 0 || h <= 0) return false;
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return false;
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;  // rows from the top
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (memory != nullptr && bitmap != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    // Copies what the screen shows, so any window in front of this one appears in the capture too.
    ok = BitBlt(memory, 0, 0, w, h, screen, rect.left, rect.top, SRCCOPY) != FALSE;
    // Makes sure the copy has finished before the pixels are read through bits.
    GdiFlush();
    SelectObject(memory, old);
    if (ok) {
      const auto* p = static_cast<const uint32_t*>(bits);
      capture.width = w;
      capture.height = h;
      capture.pixels.assign(p, p + static_cast<size_t>(w) * h);
      // Clears the top byte, so every pixel is 0x00RRGGBB as Capture states.
      for (auto& px : capture.pixels) px &= 0x00FFFFFF;
    }
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  if (memory != nullptr) DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return ok;
}

bool WriteBmp(const Capture& capture, const wchar_t* path) {
  const int w = capture.width;
  const int h = capture.height;
  // Each BMP row is padded to a multiple of 4 bytes: width 5 needs 15 bytes and is stored as 16.
  const int stride = (w * 3 + 3) & ~3;
  BITMAPFILEHEADER file = {};
  BITMAPINFOHEADER header = {};
  header.biSize = sizeof header;
  header.biWidth = w;
  header.biHeight = h;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(stride) * h;
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof file + sizeof header;
  file.bfSize = file.bfOffBits + header.biSizeImage;
  FILE* out = _wfopen(path, L"wb");
  if (out == nullptr) return false;
  bool ok = std::fwrite(&file, sizeof file, 1, out) == 1 &&
            std::fwrite(&header, sizeof header, 1, out) == 1;
  std::vector<unsigned char> row(stride, 0);
  // A positive height means bottom-up rows, so the capture's last row is written first, each pixel
  // as blue, green, red.
  for (int y = h - 1; ok && y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t px = capture.at(x, y);
      row[x * 3] = px & 0xFF;
      row[x * 3 + 1] = (px >> 8) & 0xFF;
      row[x * 3 + 2] = (px >> 16) & 0xFF;
    }
    ok = std::fwrite(row.data(), row.size(), 1, out) == 1;
  }
  // The file is closed in every case, and a failed close also makes the result false.
  return std::fclose(out) == 0 && ok;
}

}  // namespace sfx::watch
