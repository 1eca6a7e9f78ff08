// The package: the one framing of packed data in the archive.
//
//   offset 0   16 bytes  magic naming the packing method (ASCII, no terminator)
//   offset 16  4 bytes   unpacked size, little-endian
//   offset 20  4 bytes   packed size, little-endian
//   offset 24            the packed bytes as the method's packer makes them
//
// Bytes after the packed bytes do not belong to the package.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "package/packer.h"

#include "fileobj/file_objects.h"
#include "common/result_codes.h"

namespace sfx {

enum class PackMethod : uint32_t {
  kZlib = 1,  // DataPackerZlib
  kLzma = 2,  // DataPackerLzma
};

constexpr uint32_t kPackageMagicSize = 16;
constexpr uint32_t kPackageHeaderSize = 24;
// The magics, in the order in which UnpackPackage compares them.
inline constexpr char kPackageMagicZlib[kPackageMagicSize + 1] = "KVXsetupFPkgFile";
inline constexpr char kPackageMagicLzma[kPackageMagicSize + 1] = "KVXsetupFPkgFil3";

// Reads the package that starts at offset 0 of `file` (usually a CMFile
// attached to a block that holds it) and unpacks it.
// Returns 0 with `data` holding a buffer of `size` unpacked bytes, which the
// caller owns and releases with delete[]; `size` is what the packer
// produced, which may be less than the declared unpacked size.
// Returns 8 (kErrorNotEnoughMemory) when the buffer of the declared
// unpacked size or the packed block cannot be had (a packed size running
// past the end of a memory file is that case), ERROR_SFX_DATA for an
// unknown magic or a packer that reports failure. `data` is untouched for an
// unknown magic and null on every other failure; nothing stays allocated.
Result UnpackPackage(CGenFile& file, uint8_t*& data, uint32_t& size);

// A stretch of a file that holds a package at its start: takes the
// `length` bytes at `offset` of `file` as one block, views it in memory and
// unpacks it. Returns UnpackPackage's results, with the unpacked bytes in
// `data`; or kErrorNotEnoughMemory, with `*noBlock` set when given, when the
// stretch itself cannot be had in memory. The block goes back to `file`
// before the call returns; the position is left anywhere.
Result UnpackStretch(CGenFile& file, uint32_t offset, uint32_t length,
                     std::unique_ptr<uint8_t[]>& data, uint32_t& size, bool* noBlock = nullptr);

// Packs `size` bytes at `data` with `method` and returns the whole package
// in `package`. Returns 0; 8 when memory runs out; kErrorInvalidParameter
// for an unknown method; ERROR_SFX_DATA when the packer fails otherwise.
// `lzma`, when not null, is the LZMA packer to use, kept by the caller for
// the next packages so that its encoder is made once (see DataPackerLzma).
Result MakePackage(PackMethod method, const uint8_t* data, uint32_t size,
                   std::vector<uint8_t>& package, DataPackerLzma* lzma = nullptr);

// Packs like MakePackage and writes the package at the current position of
// `file`. Returns MakePackage's results, or kErrorWriteFault when the file
// takes fewer bytes than the package has (a CUFile's lastError says why).
Result WritePackage(CGenFile& file, PackMethod method, const uint8_t* data, uint32_t size);

}  // namespace sfx
