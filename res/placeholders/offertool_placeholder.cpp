// Harmless stand-in for the vendor's "kvxOfferTool.exe" payload module: a
// program that ends at once with 0. Vendors build with SFX_OFFERTOOL_EXE
// set to their real module.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 0; }
