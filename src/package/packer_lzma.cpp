/*
 * Packs with the LZMA library's memory encoder at level 5 and unpacks through UnpackLzma. Compress
 * writes the five property bytes and then a raw stream without end mark into one destination. The
 * encoder is made on the first Compress, kept in encoder_ for later calls and destroyed with the
 * packer.
 */
#include "package/lzma_sdk.h"

#include <cstdlib>

#include "package/packer.h"
#include "package/unpackers.h"

namespace sfx {
namespace {

static_assert(SZ_ERROR_MEM == kLzmaStatusNoMemory, "LZMA memory status");

constexpr int kLzmaLevel = 5;

void* Allocate(void*, size_t size) { return std::malloc(size); }
void Release(void*, void* address) { std::free(address); }
ISzAlloc heapAlloc = {Allocate, Release};

}  // namespace

DataPackerLzma::~DataPackerLzma() {
  if (encoder_ != nullptr) LzmaEnc_Destroy(encoder_, &heapAlloc, &heapAlloc);
}

int DataPackerLzma::Compress(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                             uint32_t* destinationLength) {
  // Five property bytes plus at least one stream byte are needed; on this return
  // *destinationLength is left as it came.
  if (*destinationLength <= kLzmaPropsSize) return kLzmaStatusNoRoom;
  if (encoder_ == nullptr) encoder_ = LzmaEnc_Create(&heapAlloc);
  const CLzmaEncHandle handle = encoder_;
  if (handle == nullptr) return SZ_ERROR_MEM;
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = kLzmaLevel;  // everything else from the level's defaults
  // The stream's own room: a capacity of 100 leaves 95 after the properties.
  SizeT streamLength = *destinationLength - kLzmaPropsSize;
  SizeT propsLength = kLzmaPropsSize;
  SRes status = LzmaEnc_SetProps(handle, &props);
  if (status == SZ_OK) status = LzmaEnc_WriteProperties(handle, destination, &propsLength);
  if (status == SZ_OK) {
    status = LzmaEnc_MemEncode(handle, destination + kLzmaPropsSize, &streamLength, source,
                               sourceLength, /*writeEndMark=*/0, nullptr, &heapAlloc, &heapAlloc);
  }
  *destinationLength = static_cast<uint32_t>(kLzmaPropsSize + streamLength);
  return status;
}

int DataPackerLzma::Decompress(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                               uint32_t* destinationLength) {
  return UnpackLzma(source, sourceLength, destination, destinationLength);
}

uint32_t DataPackerLzma::MaxPackedSize(uint32_t sourceLength) {
  // Unsigned 32-bit arithmetic, so n * 11 wraps for n above about 390 million, and the bound then
  // comes out small.
  return sourceLength * 11u / 10u + 16384u;
}

}  // namespace sfx
