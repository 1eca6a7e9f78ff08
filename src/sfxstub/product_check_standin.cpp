// Stand-in until the installed-product check is built: no installed
// product is ever found and the edition query is left as it is.
#include "sfxstub/product_check.h"

namespace sfx {

void CheckInstalledProduct(RunState&) {}

void ApplyEditionQuery(std::u16string&) {}

}  // namespace sfx
