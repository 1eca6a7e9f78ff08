// The layout of a setup as a side file for programs that work on the setup
// without the stub's reader (the benchmark's reference program).
#pragma once

#include <string>

#include "sfxpack/pack_result.h"
#include "sfxpack/setup_reader.h"

namespace sfx::pack {

// The layout of `info` as text, one item a line:
//   signed <signed length>
//   main <offset> <length>
//   file <offset> <length> <time> <name>     (one per stored file, in order)
// Numbers are decimal; the time is seconds since 1970 UTC; the name's
// characters (never above U+00FF) are written as single Latin-1 bytes.
std::string SetupLayoutText(const SetupInfo& info);

// Reads the setup at `setupPath` (as ReadSetup does, no signature check) and
// writes its layout to `layoutPath`. Returns ok, ReadSetup's failures, or
// kWriteFailed.
PackResult WriteSetupLayout(const std::u16string& setupPath, const std::u16string& layoutPath);

}  // namespace sfx::pack
