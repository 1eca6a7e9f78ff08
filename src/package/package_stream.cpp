#include "package/lzma_sdk.h"

#include <zlib.h>

#include "package/package_stream.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/little_endian.h"
#include "package/packer.h"

namespace sfx {
namespace {

// The input goes to the coders in pieces of at most this many bytes, as
// they need it; the caller's progress moves in these steps (LZMA takes a
// few tenths of a second for one).
constexpr size_t kInputPiece = 256u << 10;
constexpr size_t kOutputPiece = 256u << 10;

// As DataPackerZlib: level 9 with deflate's defaults (32 KiB window, memory
// level 8), which is what compress2 asks for.
constexpr int kZlibLevel = 9;
// As DataPackerLzma: the level's defaults and nothing else.
constexpr int kLzmaLevel = 5;

void* Allocate(void*, size_t size) { return std::malloc(size); }
void Release(void*, void* address) { std::free(address); }
ISzAlloc heapAlloc = {Allocate, Release};

// The LZMA library's stream interfaces over ours. The library hands the
// address of the interface to its callbacks, so each is the first member.
struct LzmaInput {
  ISeqInStream stream;
  PackSource* source;
  uint32_t left;  // bytes of the input not yet pulled
  bool failed = false;
};

SRes ReadLzmaInput(void* self, void* buffer, size_t* size) {
  auto* in = static_cast<LzmaInput*>(self);
  size_t want = *size < kInputPiece ? *size : kInputPiece;
  if (want > in->left) want = in->left;
  *size = 0;
  if (want == 0) return SZ_OK;  // the end of the input
  size_t got = 0;
  if (!in->source->Read(static_cast<uint8_t*>(buffer), want, got) || got > want) {
    in->failed = true;
    return SZ_ERROR_READ;
  }
  in->left -= static_cast<uint32_t>(got);
  *size = got;
  return SZ_OK;
}

struct LzmaOutput {
  ISeqOutStream stream;
  PackSink* sink;
  uint64_t written = 0;
  bool failed = false;
};

size_t WriteLzmaOutput(void* self, const void* data, size_t size) {
  auto* out = static_cast<LzmaOutput*>(self);
  if (out->failed || !out->sink->Write(static_cast<const uint8_t*>(data), size)) {
    out->failed = true;
    return 0;
  }
  out->written += size;
  return size;
}

// Owns a deflate stream from deflateInit on.
class Deflater {
 public:
  Deflater() { std::memset(&stream_, 0, sizeof stream_); }
  ~Deflater() {
    if (started_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  int Start() {
    const int status = deflateInit(&stream_, kZlibLevel);
    started_ = status == Z_OK;
    return status;
  }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_;
  bool started_ = false;
};

}  // namespace

void PutPackageHeader(uint8_t header[kPackageHeaderSize], PackMethod method, uint32_t unpackedSize,
                      uint32_t packedSize) {
  std::memcpy(header, method == PackMethod::kLzma ? kPackageMagicLzma : kPackageMagicZlib,
              kPackageMagicSize);
  PutUInt32(header + kPackageMagicSize, unpackedSize);
  PutUInt32(header + kPackageMagicSize + 4, packedSize);
}

StreamPacker::StreamPacker() = default;

StreamPacker::~StreamPacker() {
  if (lzmaEncoder_ != nullptr) LzmaEnc_Destroy(lzmaEncoder_, &heapAlloc, &heapAlloc);
}

Result StreamPacker::Pack(PackMethod method, PackSource& source, uint32_t size, PackSink& sink,
                          uint64_t& packedSize) {
  packedSize = 0;
  switch (method) {
    case PackMethod::kZlib:
      return PackZlib(source, size, sink, packedSize);
    case PackMethod::kLzma:
      return PackLzma(source, size, sink, packedSize);
  }
  return kErrorInvalidParameter;
}

Result StreamPacker::PackZlib(PackSource& source, uint32_t size, PackSink& sink,
                              uint64_t& packedSize) {
  if (!input_) input_.reset(new (std::nothrow) uint8_t[kInputPiece]);
  if (!output_) output_.reset(new (std::nothrow) uint8_t[kOutputPiece]);
  if (!input_ || !output_) return kErrorNotEnoughMemory;
  Deflater deflater;
  const int started = deflater.Start();
  if (started != Z_OK) return started == Z_MEM_ERROR ? kErrorNotEnoughMemory : ERROR_SFX_DATA;
  z_stream& stream = deflater.stream();
  uint32_t left = size;
  for (;;) {
    if (stream.avail_in == 0 && left != 0) {
      const size_t want = left < kInputPiece ? left : kInputPiece;
      size_t got = 0;
      if (!source.Read(input_.get(), want, got) || got > want) return kErrorReadFault;
      if (got == 0) return ERROR_SFX_DATA;  // the input ended early
      left -= static_cast<uint32_t>(got);
      stream.next_in = input_.get();
      stream.avail_in = static_cast<uInt>(got);
    }
    // Z_FINISH once the last input byte is in: deflate's stream does not
    // depend on where the pieces of the input end, only on the flushes.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_out = output_.get();
    stream.avail_out = static_cast<uInt>(kOutputPiece);
    const int status = deflate(&stream, flush);
    if (status == Z_MEM_ERROR) return kErrorNotEnoughMemory;
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return ERROR_SFX_DATA;
    const size_t produced = kOutputPiece - stream.avail_out;
    if (produced != 0 && !sink.Write(output_.get(), produced)) return kErrorWriteFault;
    packedSize += produced;
    if (status == Z_STREAM_END) return kSuccess;
  }
}

Result StreamPacker::PackLzma(PackSource& source, uint32_t size, PackSink& sink,
                              uint64_t& packedSize) {
  // A handle of its own: an encoder that once encoded from memory keeps
  // reading from memory (the library never clears that mode), so this one
  // only ever encodes streams.
  if (lzmaEncoder_ == nullptr) lzmaEncoder_ = LzmaEnc_Create(&heapAlloc);
  if (lzmaEncoder_ == nullptr) return kErrorNotEnoughMemory;
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = kLzmaLevel;
  SRes status = LzmaEnc_SetProps(lzmaEncoder_, &props);
  uint8_t properties[kLzmaPropsSize];
  SizeT propertiesSize = kLzmaPropsSize;
  if (status == SZ_OK) status = LzmaEnc_WriteProperties(lzmaEncoder_, properties, &propertiesSize);
  if (status != SZ_OK) return status == SZ_ERROR_MEM ? kErrorNotEnoughMemory : ERROR_SFX_DATA;
  if (!sink.Write(properties, propertiesSize)) return kErrorWriteFault;

  LzmaInput in{{ReadLzmaInput}, &source, size};
  LzmaOutput out{{WriteLzmaOutput}, &sink};
  status = LzmaEnc_Encode(lzmaEncoder_, &out.stream, &in.stream, nullptr, &heapAlloc, &heapAlloc);
  packedSize = propertiesSize + out.written;
  if (in.failed) return kErrorReadFault;
  if (out.failed) return kErrorWriteFault;
  if (status == SZ_ERROR_MEM) return kErrorNotEnoughMemory;
  if (status != SZ_OK) return ERROR_SFX_DATA;
  if (in.left != 0) return ERROR_SFX_DATA;  // the input ended early
  return kSuccess;
}

}  // namespace sfx
