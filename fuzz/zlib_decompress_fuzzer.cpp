// DataPackerZlib::Decompress with small capacities. Input: the capacity
// (2 bytes, little-endian), then the packed bytes. A stream that unpacks is
// packed again and must unpack to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "package/packer.h"
#include "fuzz_support.h"

using namespace sfx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > UINT32_MAX) return 0;
  const uint32_t capacity = data[0] | data[1] << 8;
  const auto sourceLength = static_cast<uint32_t>(size - 2);
  // Exact buffers, so that any access past either end is caught.
  std::unique_ptr<uint8_t[]> source(new uint8_t[sourceLength]);
  if (sourceLength != 0) std::memcpy(source.get(), data + 2, sourceLength);
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);

  DataPackerZlib packer;
  uint32_t produced = capacity;
  const int status = packer.Decompress(source.get(), sourceLength, out.get(), &produced);
  SFX_FUZZ_CHECK(status == 0 || status == -3 || status == -5 || status == kZlibStatusNoMemory);
  SFX_FUZZ_CHECK(produced <= capacity);
  if (status != 0) return 0;

  uint32_t room = packer.MaxPackedSize(produced);
  std::unique_ptr<uint8_t[]> packed(new uint8_t[room]);
  SFX_FUZZ_CHECK(packer.Compress(out.get(), produced, packed.get(), &room) == 0);
  std::unique_ptr<uint8_t[]> again(new uint8_t[produced]);
  uint32_t againSize = produced;
  SFX_FUZZ_CHECK(packer.Decompress(packed.get(), room, again.get(), &againSize) == 0);
  SFX_FUZZ_CHECK(againSize == produced);
  SFX_FUZZ_CHECK(produced == 0 || std::memcmp(again.get(), out.get(), produced) == 0);
  return 0;
}
