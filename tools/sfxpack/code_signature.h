// A setup's code signature as verify sees it: where the certificate table
// stands, whether it ends the file and holds a PKCS#7 entry, and where the
// raw signature block stands beside it. Read on the file the reader holds
// open, so that what is told is what was checked.
#pragma once

#include <string>

#include "fileobj/file_objects.h"
#include "sfxpack/pack_result.h"
#include "sfxpack/pe_image.h"
#include "sfxpack/setup_reader.h"

namespace sfx::pack {

// Reads the code signature of the setup open as `file` (named `path` in
// messages) and relates it to the block that `info` found. Returns ok or
// kReadFailed.
PackResult InspectCodeSignature(CUFile& file, const std::u16string& path, const SetupInfo& info,
                                CodeSignatureInfo& code);

// Why the stub finds no raw block in front of the code signature of the
// setup open as `file`, as one phrase; empty when there is nothing to say.
std::string WhyRawBlockHidden(CUFile& file, const CodeSignatureInfo& code);

}  // namespace sfx::pack
