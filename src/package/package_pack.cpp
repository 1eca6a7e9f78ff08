// The packing side of the package format: the packaging tool's, never the
// stub's (see unpackers.h).
#include <cstring>
#include <memory>
#include <new>

#include "common/little_endian.h"
#include "package/package.h"
#include "package/packer.h"

namespace sfx {
namespace {

// The largest room a package can describe after its header.
constexpr uint32_t kMaxPackedRoom = 0xFFFFFFFFu - kPackageHeaderSize;

Result Pack(DataPacker& packer, int noMemoryStatus, const char* magic, const uint8_t* data,
            uint32_t size, std::vector<uint8_t>& package) {
  // The packer's bound is 32-bit arithmetic and wraps for inputs of some
  // hundred MiB; those get the largest room a package can describe.
  uint32_t room = packer.MaxPackedSize(size);
  if (room < size || room > kMaxPackedRoom) room = kMaxPackedRoom;
  const size_t capacity = size_t{kPackageHeaderSize} + room;  // fits: room <= kMaxPackedRoom
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[capacity]);
  if (!work) return kErrorNotEnoughMemory;

  uint32_t packedSize = room;
  const int status = packer.Compress(data, size, work.get() + kPackageHeaderSize, &packedSize);
  if (status != 0) return status == noMemoryStatus ? kErrorNotEnoughMemory : ERROR_SFX_DATA;
  std::memcpy(work.get(), magic, kPackageMagicSize);
  PutUInt32(work.get() + 16, size);
  PutUInt32(work.get() + 20, packedSize);
  try {
    package.assign(work.get(), work.get() + kPackageHeaderSize + packedSize);
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
  return kSuccess;
}

}  // namespace

Result MakePackage(PackMethod method, const uint8_t* data, uint32_t size,
                   std::vector<uint8_t>& package, DataPackerLzma* lzma) {
  package.clear();
  switch (method) {
    case PackMethod::kZlib: {
      DataPackerZlib packer;
      return Pack(packer, kZlibStatusNoMemory, kPackageMagicZlib, data, size, package);
    }
    case PackMethod::kLzma: {
      if (lzma != nullptr)
        return Pack(*lzma, kLzmaStatusNoMemory, kPackageMagicLzma, data, size, package);
      DataPackerLzma packer;
      return Pack(packer, kLzmaStatusNoMemory, kPackageMagicLzma, data, size, package);
    }
  }
  return kErrorInvalidParameter;
}

Result WritePackage(CGenFile& file, PackMethod method, const uint8_t* data, uint32_t size) {
  std::vector<uint8_t> package;
  const Result result = MakePackage(method, data, size, package);
  if (result != kSuccess) return result;
  uint32_t written = 0;
  const auto length = static_cast<uint32_t>(package.size());
  if (!file.Write(package.data(), length, &written) || written != length) return kErrorWriteFault;
  return kSuccess;
}

}  // namespace sfx
