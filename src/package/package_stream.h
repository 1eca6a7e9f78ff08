// Streamed packing, for the packaging tool: the input is pulled in pieces
// and the packed bytes are pushed out in pieces, so that the memory needed
// does not grow with the input. The packed bytes are those that MakePackage
// puts behind the header, byte for byte: the coders are set up as the
// one-call coders set themselves up, and neither zlib's deflate nor the
// LZMA encoder makes its stream depend on how the input arrives.
//
// The stub never packs; nothing here is linked into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/result_codes.h"
#include "package/package.h"

namespace sfx {

// Where streamed packing pulls its input from.
class PackSource {
 public:
  // Puts up to `capacity` (nonzero) bytes of the input into `buffer` and
  // their number into `got`. Returns false when the input cannot be read;
  // the packing then stops with kErrorReadFault.
  virtual bool Read(uint8_t* buffer, size_t capacity, size_t& got) = 0;

 protected:
  ~PackSource() = default;
};

// Where streamed packing pushes the packed bytes to.
class PackSink {
 public:
  // Takes all `size` bytes, or returns false; the packing then stops with
  // kErrorWriteFault.
  virtual bool Write(const uint8_t* data, size_t size) = 0;

 protected:
  ~PackSink() = default;
};

// The header of a package: magic of `method`, unpacked and packed size.
void PutPackageHeader(uint8_t header[kPackageHeaderSize], PackMethod method, uint32_t unpackedSize,
                      uint32_t packedSize);

// Packs streams, one after another. It keeps its LZMA encoder from one
// stream to the next (making one touches tens of MB), so one packer per
// thread serves any number of packages. The working set is fixed: pieces
// of input and output (under 1 MiB), zlib's state, and for LZMA the encoder
// with its 16 MiB dictionary (about 190 MB once a stream is longer than the
// dictionary). The input is pulled in pieces of at most 256 KiB, as the
// coder needs it, so a caller that counts them sees the packing move.
class StreamPacker {
 public:
  StreamPacker();
  ~StreamPacker();
  StreamPacker(const StreamPacker&) = delete;
  StreamPacker& operator=(const StreamPacker&) = delete;

  // Packs exactly `size` bytes pulled from `source` with `method` and
  // pushes the packed bytes (what follows a package's header) to `sink`;
  // `packedSize` receives their number. Returns 0; kErrorReadFault or
  // kErrorWriteFault when `source` or `sink` failed; ERROR_SFX_DATA when
  // `source` ended before `size` bytes; kErrorNotEnoughMemory;
  // kErrorInvalidParameter for an unknown method.
  Result Pack(PackMethod method, PackSource& source, uint32_t size, PackSink& sink,
              uint64_t& packedSize);

 private:
  Result PackZlib(PackSource& source, uint32_t size, PackSink& sink, uint64_t& packedSize);
  Result PackLzma(PackSource& source, uint32_t size, PackSink& sink, uint64_t& packedSize);

  std::unique_ptr<uint8_t[]> input_, output_;
  void* lzmaEncoder_ = nullptr;
};

}  // namespace sfx
