// Description files of the build command (--from FILE): one option a line,
// its name without the dashes, a blank and its value (the rest of the
// line), or the name alone for a flag; '#' starts a comment line. Relative
// paths are taken from the file's folder.
#pragma once

#include <string>
#include <vector>

#include "sfxpack/cli/console.h"

namespace sfx::pack {

// `args` with every "--from FILE" of the build command replaced by the
// options of that description file, as command-line words, where --from
// stands. Returns -1 to go on, or an exit code (a message names the file
// and line).
// `origins` receives, for every value a description file gave, the file and
// line; a PATH=NAME value also under its PATH and its NAME.
int ExpandDescriptions(const Console& console, const std::vector<std::u16string>& args,
                       std::vector<std::u16string>& expanded, std::vector<Origin>& origins);

}  // namespace sfx::pack
