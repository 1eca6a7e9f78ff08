// The stack protector's guard value and the failure handlers of the stack
// protector and the fortified C library calls, for the stub's image. GCC's
// own (libssp) seed the guard from the system's random number service in
// advapi32, which would make the stub import advapi32, and with it, before
// the stub can restrict the library search, whatever advapi32 imports that
// is not one of the system's known libraries. Defined here, they keep
// libssp's guard object out of the image; its fortified functions remain.
//
// The guard is seeded as compilers seed their security cookie: from the
// time, the process and thread ids, the tick and performance counters and
// an address on the stack, which ASLR moves. Not secret against a local
// attacker, who can read the process anyway, but unknown to one who only
// supplies the stub's input.
#include <windows.h>

#include <cstdint>

extern "C" {

uintptr_t __stack_chk_guard = 0;

namespace {

[[noreturn]] __attribute__((no_stack_protector)) void Fail(const char* message) {
  OutputDebugStringA(message);
  // The code Windows gives a process ended for an overrun buffer.
  TerminateProcess(GetCurrentProcess(), 0xC0000409u);
  __builtin_trap();
}

// Runs among the image's constructors, before anything that the guard
// protects; it must not use the guard itself.
__attribute__((constructor, no_stack_protector)) void SeedStackGuard() {
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  LARGE_INTEGER counter = {};
  QueryPerformanceCounter(&counter);
  uintptr_t guard = now.dwLowDateTime ^ now.dwHighDateTime;
  guard ^= GetCurrentProcessId() << 16;
  guard ^= GetCurrentThreadId();
  guard ^= GetTickCount() << 8;
  guard ^= counter.LowPart ^ counter.HighPart;
  guard ^= reinterpret_cast<uintptr_t>(&now);
  // A guard of 0 would be the same in every process; one with a zero byte
  // at the bottom also stops string copies from reaching past it.
  guard &= ~uintptr_t{0xFF};
  if (guard == 0) guard = 0x2B992D00u;
  __stack_chk_guard = guard;
}

}  // namespace

[[noreturn]] __attribute__((no_stack_protector)) void __stack_chk_fail() {
  Fail("*** stack smashing detected ***: terminated\n");
}

[[noreturn]] __attribute__((no_stack_protector)) void __chk_fail() {
  Fail("*** buffer overflow detected ***: terminated\n");
}

}  // extern "C"
