// Harmless stand-in for the vendor's "kvxOfferTool.exe" payload module: a
// program that ends at once with 0. Vendors build with SFX_OFFERTOOL_EXE
// set to their real module. Linked without the C runtime (its entry is
// this function, see res/CMakeLists.txt): every setup carries it, and a
// program that does nothing needs none of it.
#include <windows.h>

extern "C" void WINAPI OfferToolEntry() { ExitProcess(0); }
