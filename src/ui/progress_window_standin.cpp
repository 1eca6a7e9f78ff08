// Stand-in until the animated window is built: nothing is shown, and
// stopping is always harmless.
#include "ui/progress_window.h"

namespace sfx {

void RegisterProgressClass(HINSTANCE) {}

int StartProgressWindow() { return 0; }

void StopProgressWindow() {}

}  // namespace sfx
