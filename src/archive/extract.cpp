// Extraction: the main program unpacked to its target, the stored files
// copied out byte for byte with their times.
#include <cstring>
#include <memory>
#include <new>

#include "archive/sfx_archive.h"
#include "archive/sfx_format.h"
#include "common/join_path.h"
#include "fileobj/crt_io.h"
#include "package/package.h"

namespace sfx {
namespace {

// Stored files are copied through a buffer of at most this many bytes, so a
// file of any length extracts in the same memory.
constexpr uint32_t kCopyPiece = 1024 * 1024;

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

// A copy buffer for stretches of up to `longest` bytes: kCopyPiece or less.
std::unique_ptr<uint8_t[]> CopyBuffer(uint32_t longest, uint32_t& capacity) {
  capacity = longest < kCopyPiece ? longest : kCopyPiece;
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[capacity == 0 ? 1 : capacity]);
}

}  // namespace

Result CSfxArchive::ExtractMainProgram(const char16_t* targetPath) {
  std::unique_ptr<uint8_t[]> image;
  uint32_t imageSize = 0;
  return ExtractMainProgram(targetPath, image, imageSize);
}

Result CSfxArchive::ExtractMainProgram(const char16_t* targetPath,
                                       std::unique_ptr<uint8_t[]>& image, uint32_t& imageSize) {
  image.reset();
  imageSize = 0;
  if (UnpackStretch(Source(), directory.mainProgramOffset, directory.mainProgramLength, image,
                    imageSize) != kSuccess) {
    return kErrorFileInvalid;
  }
  Result error = 0;
  if (!WriteNewFile(targetPath, image.get(), imageSize, error)) return kErrorCannotMake;
  return 0;
}

Result CSfxArchive::ExtractEntry(const SfxFileEntry& entry, const char16_t* directory) {
  uint32_t capacity = 0;
  const std::unique_ptr<uint8_t[]> buffer = CopyBuffer(entry.length, capacity);
  if (!buffer) return IsSafeStoredName(entry.name) ? kErrorNotEnoughMemory : kErrorInvalidName;
  return CopyEntry(entry, directory, buffer.get(), capacity);
}

Result CSfxArchive::CopyEntry(const SfxFileEntry& entry, const char16_t* directory, uint8_t* buffer,
                              uint32_t capacity) {
  // Stored names are outside input: one that could leave the working
  // directory or address a device is refused before anything is written.
  if (!IsSafeStoredName(entry.name)) return kErrorInvalidName;
  CGenFile& file = Source();
  file.Seek(static_cast<int32_t>(entry.offset), kSeekFromStart);
  const std::u16string path = JoinPath(directory, entry.name.c_str());
  CUFile out;
  if (!out.Create(path.c_str())) return out.lastError;
  // The stretch goes over in pieces through one buffer. Bytes beyond the
  // end of the program's file read as zeros, as a block of the whole
  // stretch would hold them.
  uint32_t remaining = entry.length;
  while (remaining != 0) {
    const uint32_t piece = remaining < capacity ? remaining : capacity;
    uint32_t got = 0;
    file.Read(buffer, piece, &got);  // a short read leaves `got` at what came
    if (got < piece) std::memset(buffer + got, 0, piece - got);
    uint32_t written = 0;
    if (!out.Write(buffer, piece, &written) || written != piece) {
      const Result error = out.lastError;
      out.Close();
      crt::Unlink(path.c_str());
      return error;
    }
    remaining -= piece;
  }
  // The times go on through the open file, which saves opening it again
  // by its path; nothing is written after them. Whether it works is not
  // looked at.
  out.SetTimes(entry.time, entry.time);
  out.Close();
  return 0;
}

Result CSfxArchive::ExtractFiles(const char16_t* directory) {
  uint32_t longest = 0;
  for (const SfxFileEntry& entry : this->directory.files)
    longest = entry.length > longest ? entry.length : longest;
  uint32_t capacity = 0;
  const std::unique_ptr<uint8_t[]> buffer = CopyBuffer(longest, capacity);
  for (const SfxFileEntry& entry : this->directory.files) {
    const Result result =
        buffer ? CopyEntry(entry, directory, buffer.get(), capacity)
               : (IsSafeStoredName(entry.name) ? kErrorNotEnoughMemory : kErrorInvalidName);
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace sfx
