// DataPackerLzma::Decompress with small capacities. Input: the capacity
// (2 bytes, little-endian), then the 5 property bytes and the raw stream.
// Decoding the same stream again with one byte less room must stop at that
// room with the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "package/packer.h"
#include "fuzz_support.h"

using namespace sfx;

namespace {

bool KnownStatus(int status) {
  return status == 0 || status == 1 || status == kLzmaStatusNoMemory || status == 4 ||
         status == 6 || status == kLzmaStatusInputLeft;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > UINT32_MAX) return 0;
  const uint32_t capacity = data[0] | data[1] << 8;
  const auto sourceLength = static_cast<uint32_t>(size - 2);
  // Exact buffers, so that any access past either end is caught.
  std::unique_ptr<uint8_t[]> source(new uint8_t[sourceLength]);
  if (sourceLength != 0) std::memcpy(source.get(), data + 2, sourceLength);
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);

  DataPackerLzma packer;
  uint32_t produced = capacity;
  const int status = packer.Decompress(source.get(), sourceLength, out.get(), &produced);
  SFX_FUZZ_CHECK(KnownStatus(status));
  SFX_FUZZ_CHECK(produced <= capacity);
  if (status != 0 || produced == 0) return 0;

  // A stream without end marker cannot always tell that it holds more, so
  // the cut decode may also report success; it must not fail otherwise.
  const uint32_t smaller = produced - 1;
  std::unique_ptr<uint8_t[]> cut(new uint8_t[smaller]);
  uint32_t cutSize = smaller;
  const int cutStatus = packer.Decompress(source.get(), sourceLength, cut.get(), &cutSize);
  SFX_FUZZ_CHECK(cutStatus == 0 || cutStatus == kLzmaStatusInputLeft);
  SFX_FUZZ_CHECK(cutSize == smaller);
  SFX_FUZZ_CHECK(smaller == 0 || std::memcmp(cut.get(), out.get(), smaller) == 0);
  return 0;
}
