#include "package/package.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/little_endian.h"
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
  int status;
  if (method == PackMethod::kZlib) {
    DataPackerZlib packer;
    status = packer.Decompress(packed.get(), packedSize, buffer.get(), &produced);
  } else {
    DataPackerLzma packer;
    status = packer.Decompress(packed.get(), packedSize, buffer.get(), &produced);
  }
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
