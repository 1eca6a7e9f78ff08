// The installed-product check and the edition-query rule, which run
// between the extraction and the first launch of the setup program.
#pragma once

#include <string>

namespace sfx {

struct RunState;

// May hand the setup program to an installed product and then replace the
// main program path and append " /spawnfordeleter"; on the product's
// answer that it is busy updating it closes the progress window, shows its
// message unless silentMode is set, then sets silentMode, the stop flag, a
// nonzero result, and the exit-code variable holds 0x2000000A. Any other
// failure along the way leaves the run as it was. The product's library
// is unloaded before it returns.
void CheckInstalledProduct(RunState& run);

// Appends " /inet" to a setup command line that asks for "/GetEdition:"
// when the package is more than 365 days old (IsPackageOld), closing the
// progress window first.
void ApplyEditionQuery(std::u16string& setupCommandLine);

}  // namespace sfx
