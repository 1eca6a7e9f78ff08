// Harmless stand-in for the vendor's "SetupGUI.dll" payload module: a DLL
// that loads and does nothing. Vendors build with SFX_SETUPGUI_DLL set to
// their real module. Linked without the C runtime and without imports (its
// entry is DllMain itself, see res/CMakeLists.txt): every setup carries it.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
