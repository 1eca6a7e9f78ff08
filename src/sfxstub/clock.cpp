/*
 * Now reads the time through a replaceable function pointer that starts as SystemTime.
 */
#include "sfxstub/clock.h"

namespace sfx {
namespace {

ClockFunction clockSource = SystemTime;

}  // namespace

int64_t Now() { return clockSource(); }

ClockFunction SetClock(ClockFunction clock) {
  const ClockFunction before = clockSource;
  clockSource = clock;
  // The old source goes back so that a test can restore it.
  return before;
}

}  // namespace sfx
