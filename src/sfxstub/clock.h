// The time as the driver sees it, in 64-bit seconds since 1970-01-01
// 00:00:00 UTC on every platform (the Windows build's C runtime has a
// 32-bit time_t, so its 64-bit functions are used there).
#pragma once

#include <cstdint>
#include <ctime>

namespace sfx {

using ClockFunction = int64_t (*)();

// The current time. Every reader of the time in the driver asks here.
int64_t Now();

// Makes `clock` the source of Now() and returns the source before. Tests
// set a fixed time with it; the stub itself never calls it.
ClockFunction SetClock(ClockFunction clock);

// The system's clock, the source of Now() unless a test set another.
int64_t SystemTime();

// mktime with a 64-bit result: local time `fields` to seconds since 1970
// UTC, normalising `fields` as mktime does. -1 when they cannot be
// represented.
int64_t MakeLocalTime(std::tm& fields);

}  // namespace sfx
