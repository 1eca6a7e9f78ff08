#include <zlib.h>

#include "package/packer.h"

namespace sfx {

namespace {
constexpr int kZlibLevel = 9;
static_assert(kZlibStatusNoMemory == Z_MEM_ERROR, "zlib memory status");
}  // namespace

int DataPackerZlib::Compress(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                             uint32_t* destinationLength) {
  // compress2 runs deflate with a 32 KiB window and memory level 8.
  uLongf length = *destinationLength;
  const int status = compress2(destination, &length, source, sourceLength, kZlibLevel);
  *destinationLength = static_cast<uint32_t>(length);
  return status;
}

int DataPackerZlib::Decompress(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                               uint32_t* destinationLength) {
  // uncompress reports the bytes produced also when it fails, and turns a
  // preset-dictionary request and a cut stream into Z_DATA_ERROR.
  uLongf length = *destinationLength;
  const int status = uncompress(destination, &length, source, sourceLength);
  *destinationLength = static_cast<uint32_t>(length);
  return status;
}

uint32_t DataPackerZlib::MaxPackedSize(uint32_t sourceLength) {
  return sourceLength + sourceLength / 1000 + 12;
}

}  // namespace sfx
