#include "package/unpackers.h"

#include <zlib.h>

#include "package/lzma_sdk.h"

#include <cstdlib>

#include "package/packer.h"

namespace sfx {
namespace {

static_assert(LZMA_PROPS_SIZE == kLzmaPropsSize, "LZMA property size");

void* Allocate(void*, size_t size) { return std::malloc(size); }
void Release(void*, void* address) { std::free(address); }
ISzAlloc heapAlloc = {Allocate, Release};

}  // namespace

int UnpackZlib(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
               uint32_t* destinationLength) {
  // uncompress reports the bytes produced also when it fails, and turns a
  // preset-dictionary request and a cut stream into Z_DATA_ERROR.
  uLongf length = *destinationLength;
  const int status = uncompress(destination, &length, source, sourceLength);
  *destinationLength = static_cast<uint32_t>(length);
  return status;
}

int UnpackLzma(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
               uint32_t* destinationLength) {
  if (sourceLength < kLzmaPropsSize) {
    *destinationLength = 0;
    return SZ_ERROR_INPUT_EOF;
  }
  const SizeT streamLength = sourceLength - kLzmaPropsSize;
  SizeT consumed = streamLength;
  SizeT produced = *destinationLength;
  ELzmaStatus finish;
  const SRes status = LzmaDecode(destination, &produced, source + kLzmaPropsSize, &consumed, source,
                                 kLzmaPropsSize, LZMA_FINISH_ANY, &finish, &heapAlloc);
  *destinationLength = static_cast<uint32_t>(produced);
  if (status != SZ_OK) return status;
  // All bytes consumed is not enough: when the room ends inside a match the
  // decoder has already read the whole match, and the status "not finished"
  // is then the only sign that the stream holds more than the room.
  if (consumed != streamLength || finish == LZMA_STATUS_NOT_FINISHED) return kLzmaStatusInputLeft;
  return 0;
}

}  // namespace sfx
