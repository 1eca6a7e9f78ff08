// The C++ runtime's default handler for std::terminate, for the stub's
// image. The runtime's own prints the type of the pending exception to the
// standard error stream, which a GUI program does not have, and then aborts;
// printing the type takes the runtime's name demangler, some 50 KiB of the
// image. Defined here, the runtime's definition and the demangler are not
// linked, and std::terminate aborts at once: the same end, exit code 3.
// Like stack_guard.cpp, this only replaces what the runtime would bring.
#include <cxxabi.h>

#include <cstdlib>

namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
