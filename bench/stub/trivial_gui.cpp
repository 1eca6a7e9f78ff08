// The floor for the stub's start-up: a GUI program that initialises the
// common controls and ends (bench/stub_run.sh times the bare stub beside it).
#include <windows.h>
#include <commctrl.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  InitCommonControls();
  return 0;
}
