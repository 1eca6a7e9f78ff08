// UnpackPackage over a memory file attached to the input. Inputs whose
// header declares more than a few MiB unpacked are skipped (that size is
// allocated up front by design).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fileobj/file_objects.h"
#include "common/little_endian.h"
#include "package/package.h"
#include "fuzz_support.h"

using namespace sfx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX || fuzz::DeclaresLargePackage(data, size)) return 0;
  // An exact copy, so that a read past the end of the input is caught.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
  if (size != 0) std::memcpy(bytes.get(), data, size);
  CMFile file;
  SFX_FUZZ_CHECK(file.Attach(bytes.get(), static_cast<uint32_t>(size)));

  uint8_t sentinel = 0;
  uint8_t* unpacked = &sentinel;
  uint32_t unpackedSize = 0xFFFFFFFFu;
  const Result result = UnpackPackage(file, unpacked, unpackedSize);
  SFX_FUZZ_CHECK(result == kSuccess || result == kErrorNotEnoughMemory || result == ERROR_SFX_DATA);
  if (result != kSuccess) {
    // Untouched only for an unknown magic; null on every other failure.
    SFX_FUZZ_CHECK(unpacked == nullptr || (unpacked == &sentinel && result == ERROR_SFX_DATA));
    return 0;
  }
  SFX_FUZZ_CHECK(unpacked != nullptr && unpacked != &sentinel);
  SFX_FUZZ_CHECK(size >= kPackageHeaderSize);
  const uint32_t declared = GetUInt32(bytes.get() + kPackageMagicSize);
  SFX_FUZZ_CHECK(unpackedSize <= declared);
  // Every byte handed out must be addressable.
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < unpackedSize; ++i) sink = sink ^ unpacked[i];
  delete[] unpacked;
  return 0;
}
