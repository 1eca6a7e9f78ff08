// The animated progress window, shown on a thread of its own while the stub
// works.
#pragma once

#include <windows.h>

namespace sfx {

// Keeps the instance handle and registers the window class.
void RegisterProgressClass(HINSTANCE instance);

// Starts the window thread unless it runs already. Always 0.
int StartProgressWindow();

// Closes the window and ends its thread. Harmless at any time, any number
// of times, and when nothing was started.
void StopProgressWindow();

}  // namespace sfx
