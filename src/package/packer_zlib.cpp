/*
 * Packs with zlib's one-call compress2 at level 9 and unpacks through UnpackZlib; both return
 * zlib's status and report the byte count through *destinationLength.
 */
#include <zlib.h>

#include "package/packer.h"
#include "package/unpackers.h"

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
  return UnpackZlib(source, sourceLength, destination, destinationLength);
}

uint32_t DataPackerZlib::MaxPackedSize(uint32_t sourceLength) {
  // For 10000 bytes: 10000 + 10 + 12 = 10022; the sum wraps in 32 bits only near 4 GiB.
  return sourceLength + sourceLength / 1000 + 12;
}

}  // namespace sfx
