// Stand-in for the archive reader until it is built: no archive is ever
// found, so the run stops at opening the archive with 1006.
#include "archive/sfx_archive.h"

namespace sfx {

CSfxArchive::~CSfxArchive() { moduleFile.Close(); }

Result CSfxArchive::Open(const char16_t*) { return kErrorFileInvalid; }

Result CSfxArchive::ExtractMainProgram(const char16_t*) { return kErrorFileInvalid; }

Result CSfxArchive::ExtractFiles(const char16_t*) { return kErrorFileInvalid; }

Result CSfxArchive::ExtractEntry(const SfxFileEntry&, const char16_t*) { return kErrorFileInvalid; }

}  // namespace sfx
