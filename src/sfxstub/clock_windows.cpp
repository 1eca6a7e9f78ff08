#include <time.h>

#include "sfxstub/clock.h"

namespace sfx {

// The runtime's time_t is 32 bits wide in the 32-bit build; its 64-bit
// twins reach past 2038.
int64_t SystemTime() { return static_cast<int64_t>(_time64(nullptr)); }

int64_t MakeLocalTime(std::tm& fields) { return static_cast<int64_t>(_mktime64(&fields)); }

}  // namespace sfx
