/*
 * The POSIX build calls time and mktime directly, relying on the asserted 64-bit time_t.
 */
#include "sfxstub/clock.h"

namespace sfx {

static_assert(sizeof(std::time_t) == 8, "a 64-bit time_t");

int64_t SystemTime() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t MakeLocalTime(std::tm& fields) { return static_cast<int64_t>(std::mktime(&fields)); }

}  // namespace sfx
