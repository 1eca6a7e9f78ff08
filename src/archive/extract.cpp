// Extraction: the main program unpacked to its target, the stored files
// copied out byte for byte with their times.
#include <memory>

#include "archive/sfx_archive.h"
#include "archive/sfx_format.h"
#include "common/join_path.h"
#include "fileobj/crt_io.h"
#include "package/package.h"

namespace sfx {
namespace {

// Writes all of `data` to a new file at `path`. On failure the file is
// closed and deleted again and false returned with the file's lastError.
bool WriteNewFile(const char16_t* path, const uint8_t* data, uint32_t size, Result& error) {
  CUFile out;
  if (!out.Create(path)) {
    error = out.lastError;
    return false;
  }
  uint32_t written = 0;
  if (!out.Write(data, size, &written) || written != size) {
    error = out.lastError;
    out.Close();
    crt::Unlink(path);
    return false;
  }
  out.Close();
  return true;
}

}  // namespace

Result CSfxArchive::ExtractMainProgram(const char16_t* targetPath) {
  std::unique_ptr<uint8_t[]> image;
  uint32_t imageSize = 0;
  if (UnpackStretch(Source(), directory.mainProgramOffset, directory.mainProgramLength, image, imageSize) !=
      kSuccess) {
    return kErrorFileInvalid;
  }
  Result error = 0;
  if (!WriteNewFile(targetPath, image.get(), imageSize, error)) return kErrorCannotMake;
  return 0;
}

Result CSfxArchive::ExtractEntry(const SfxFileEntry& entry, const char16_t* directory) {
  // Stored names are outside input: one that could leave the working
  // directory or address a device is refused before anything is written.
  if (!IsSafeStoredName(entry.name)) return kErrorInvalidName;
  CGenFile& file = Source();
  file.Seek(static_cast<int32_t>(entry.offset), kSeekFromStart);
  BlockGuard bytes(file, file.GetBlock(entry.length));
  if (!bytes) return kErrorNotEnoughMemory;
  const std::u16string path = JoinPath(directory, entry.name.c_str());
  Result error = 0;
  if (!WriteNewFile(path.c_str(), bytes.get(), entry.length, error)) return error;
  crt::SetTimes(path.c_str(), entry.time, entry.time);
  return 0;
}

Result CSfxArchive::ExtractFiles(const char16_t* directory) {
  for (const SfxFileEntry& entry : this->directory.files) {
    const Result result = ExtractEntry(entry, directory);
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace sfx
