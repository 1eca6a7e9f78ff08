#include "package/package.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/little_endian.h"
#include "package/unpackers.h"

namespace sfx {

Result UnpackPackage(CGenFile& file, uint8_t*& data, uint32_t& size) {
  file.Seek(0, kSeekFromStart);
  uint8_t magic[kPackageMagicSize] = {};
  uint32_t got = 0;
  if (!file.Read(magic, kPackageMagicSize, &got) || got != kPackageMagicSize) return ERROR_SFX_DATA;
  PackMethod method;
  if (std::memcmp(magic, kPackageMagicZlib, kPackageMagicSize) == 0) {
    method = PackMethod::kZlib;
  } else if (std::memcmp(magic, kPackageMagicLzma, kPackageMagicSize) == 0) {
    method = PackMethod::kLzma;
  } else {
    return ERROR_SFX_DATA;
  }

  data = nullptr;
  const uint32_t unpackedSize = ReadUInt32(file);
  const uint32_t packedSize = ReadUInt32(file);

  // The declared unpacked size is only the buffer's capacity.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[unpackedSize]);
  if (!buffer) return kErrorNotEnoughMemory;
  const BlockGuard packed(file, file.GetBlock(packedSize));
  if (!packed) return kErrorNotEnoughMemory;

  uint32_t produced = unpackedSize;
  const int status = method == PackMethod::kZlib
                         ? UnpackZlib(packed.get(), packedSize, buffer.get(), &produced)
                         : UnpackLzma(packed.get(), packedSize, buffer.get(), &produced);
  if (status != 0) return ERROR_SFX_DATA;

  data = buffer.release();
  size = produced;
  return kSuccess;
}

Result UnpackStretch(CGenFile& file, uint32_t offset, uint32_t length,
                     std::unique_ptr<uint8_t[]>& data, uint32_t& size, bool* noBlock) {
  if (noBlock != nullptr) *noBlock = false;
  file.Seek(static_cast<int32_t>(offset), kSeekFromStart);
  const BlockGuard stretch(file, file.GetBlock(length));
  CMFile view;
  if (!view.Attach(stretch.get(), length)) {
    if (noBlock != nullptr) *noBlock = true;
    return kErrorNotEnoughMemory;
  }
  uint8_t* unpacked = nullptr;
  const Result result = UnpackPackage(view, unpacked, size);
  if (result == kSuccess) data.reset(unpacked);
  return result;
}

}  // namespace sfx
