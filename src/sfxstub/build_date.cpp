// The day the stub was built. The text comes from a header that the build
// writes (cmake/BuildDate.cmake): the day of the build, or the day of
// SOURCE_DATE_EPOCH when that is set.
#include "sfxstub/build_date_text.h"
#include "sfxstub/product_rules.h"

namespace sfx {

const char* BuildDate() { return SFX_BUILD_DATE; }

}  // namespace sfx
