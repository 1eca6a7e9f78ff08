// Harmless stand-in for the vendor's "SetupGUI.dll" payload module: a DLL
// that loads and does nothing. Vendors build with SFX_SETUPGUI_DLL set to
// their real module.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
