// CSfxArchive::Open on the input as the stub's own file, and, when it
// opens, the extraction of the main program and the stored files into a
// scratch folder. Open verifies first; a file closed by a text digest block
// stays valid under changes of its non-printable bytes, which lets the
// fuzzer reach the trailer, the directory package and the directory.
// Packages and stretches above a few MiB are skipped: their sizes are
// allocated up front by design.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "archive/sfx_archive.h"
#include "common/join_path.h"
#include "common/stub_files.h"
#include "common/u16.h"
#include "fuzz_support.h"

using namespace sfx;

namespace {

// A folder of its own per process beside the scratch file, emptied after
// every input and removed at exit. Never destroyed, so that the removal at
// exit can still name it.
const std::filesystem::path& ExtractFolder() {
  static const std::filesystem::path* const folder = [] {
    auto* path = new std::filesystem::path(fuzz::ScratchPath("archive_open", ".d"));
    std::filesystem::create_directories(*path);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ExtractFolder(), ignored);
    });
    return path;
  }();
  return *folder;
}

void EmptyFolder(const std::filesystem::path& folder) {
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    // Nothing but plain files lands there.
    SFX_FUZZ_CHECK(item.is_regular_file());
    std::filesystem::remove(item.path());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fuzz::DeclaresLargePackage(data, size)) return 0;
  static fuzz::ScratchFile scratch("archive_open");
  const char16_t* path = scratch.Write(data, size);

  CSfxArchive archive;
  const Result result = archive.Open(path);
  SFX_FUZZ_CHECK(result == kSuccess || result == kErrorFileInvalid ||
                 result == kErrorInvalidParameter || result == kDirectoryBadCmdp);
  if (result != kSuccess) return 0;

  const std::filesystem::path& folder = ExtractFolder();
  const std::u16string folder16 = FromUtf8(folder.string());
  if (archive.directory.mainProgramLength <= fuzz::kMaxDeclaredUnpackedSize) {
    const std::u16string target = JoinPath(folder16, kSetupOvrName);
    const Result extracted = archive.ExtractMainProgram(target.c_str());
    SFX_FUZZ_CHECK(extracted == kSuccess || extracted == kErrorFileInvalid);
  }
  for (const SfxFileEntry& entry : archive.directory.files) {
    if (entry.length > fuzz::kMaxDeclaredUnpackedSize) continue;
    archive.ExtractEntry(entry, folder16.c_str());
  }
  EmptyFolder(folder);
  return 0;
}
