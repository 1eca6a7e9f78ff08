// ParseDirectory over the input as an unpacked directory chunk stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fileobj/file_objects.h"
#include "archive/sfx_archive.h"
#include "archive/sfx_format.h"
#include "fuzz_support.h"

using namespace sfx;

namespace {

// Texts are single bytes widened, ending at the first zero.
void CheckText(const std::u16string& text) {
  for (char16_t c : text) SFX_FUZZ_CHECK(c != 0 && c <= 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
  if (size != 0) std::memcpy(bytes.get(), data, size);
  CMFile view;
  SFX_FUZZ_CHECK(view.Attach(bytes.get(), static_cast<uint32_t>(size)));

  SfxDirectory directory;
  const Result result = ParseDirectory(view, directory);
  SFX_FUZZ_CHECK(result == kSuccess || result == kErrorInvalidParameter ||
                 result == kDirectoryBadCmdp || result == kErrorFileInvalid);
  CheckText(directory.sfxName);
  CheckText(directory.commandLineTemplate);
  // Every entry comes from a "FILE" chunk of its own: chunks follow each
  // other, so no bytes serve two of them.
  size_t fileTags = 0;
  for (size_t at = 0; at + 4 <= size; ++at) fileTags += std::memcmp(data + at, kTagFile, 4) == 0;
  SFX_FUZZ_CHECK(directory.files.size() <= fileTags);
  for (const SfxFileEntry& entry : directory.files) {
    CheckText(entry.name);
    SFX_FUZZ_CHECK(entry.time >= 0 && entry.time <= int64_t{UINT32_MAX});
  }
  return 0;
}
