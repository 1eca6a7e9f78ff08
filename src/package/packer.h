// Data packers: thin adapters over the one-call coders of zlib (packing
// method 1) and of the LZMA library (packing method 2). A packer carries no
// state; the package framing around their output lives in package.h.
#pragma once

#include <cstdint>

namespace sfx {

// Statuses of DataPackerLzma beside the LZMA library's own (0 success,
// 1 corrupt data, 2 no memory, 4 properties not supported, 6 the stream
// ended before the output was complete, 7 no room for the output).
constexpr int kLzmaStatusNoRoom = 234;      // capacity too small for the properties
constexpr int kLzmaStatusInputLeft = 1001;  // the output was full before the stream ended

// The statuses for "out of memory" of the two libraries.
constexpr int kZlibStatusNoMemory = -4;
constexpr int kLzmaStatusNoMemory = 2;

// Size of the LZMA properties in front of the raw stream.
constexpr uint32_t kLzmaPropsSize = 5;

// A packer: three operations and no data. There is no virtual destructor;
// whoever creates a packer also deletes it through its own class.
class DataPacker {
 public:
  // Packs sourceLength bytes at source into destination. On entry
  // *destinationLength is the capacity of destination, on return the number
  // of bytes written. Returns 0 on success, otherwise the packer's status.
  virtual int Compress(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                       uint32_t* destinationLength) = 0;

  // Unpacks sourceLength packed bytes into destination, with
  // *destinationLength as capacity on entry and the number of bytes
  // produced on return (also on failure). Returns 0 on success.
  virtual int Decompress(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                         uint32_t* destinationLength) = 0;

  // Room for the packed form of sourceLength bytes, in 32-bit arithmetic.
  virtual uint32_t MaxPackedSize(uint32_t sourceLength) = 0;

 protected:
  DataPacker() = default;
  ~DataPacker() = default;
  DataPacker(const DataPacker&) = default;
  DataPacker& operator=(const DataPacker&) = default;
};

// Method 1: one zlib stream (two header bytes, deflate data, Adler-32).
class DataPackerZlib final : public DataPacker {
 public:
  // Level 9, 32 KiB window, memory level 8; the stream begins 0x78 0xDA.
  // Returns zlib's status: 0, -5 (Z_BUF_ERROR) when destination is too
  // small, -4 (Z_MEM_ERROR) when memory runs out.
  int Compress(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
               uint32_t* destinationLength) override;

  // Returns 0 when the stream ended properly; -3 (Z_DATA_ERROR) for corrupt
  // data, a stream that asks for a preset dictionary or input that ends
  // before the stream does; -5 when destination is too small; -4 for memory.
  int Decompress(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                 uint32_t* destinationLength) override;

  // n + n / 1000 + 12.
  uint32_t MaxPackedSize(uint32_t sourceLength) override;
};

// Method 2: 5 property bytes, then a raw LZMA stream without end marker and
// without size field.
class DataPackerLzma final : public DataPacker {
 public:
  DataPackerLzma() = default;
  ~DataPackerLzma();
  DataPackerLzma(const DataPackerLzma&) = delete;
  DataPackerLzma& operator=(const DataPackerLzma&) = delete;

  // Encodes with the library's level-5 defaults (dictionary 16 MiB, lc 3,
  // lp 0, pb 2, 32 fast bytes, binary tree with 4-byte hashing), so the
  // properties are 5D 00 00 00 01. Returns kLzmaStatusNoRoom and writes
  // nothing when the capacity is 5 or less; otherwise the library's status
  // (0, 2 for memory, 7 when the stream does not fit).
  int Compress(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
               uint32_t* destinationLength) override;

  // Decodes until the capacity is reached or the stream is used up; no end
  // marker is needed. Returns the decoder's status when it is not 0 (1, 2,
  // 4, 6; 6 also for fewer than 5 source bytes), else kLzmaStatusInputLeft
  // when the stream holds more than the capacity (bytes left over, or the
  // capacity ended inside a match), else 0.
  int Decompress(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                 uint32_t* destinationLength) override;

  // n * 11 / 10 + 16384, with n * 11 taken modulo 2^32.
  uint32_t MaxPackedSize(uint32_t sourceLength) override;

 private:
  // The encoder, made by the first Compress and kept for the next ones:
  // making one allocates and first touches its match finder's tables (tens
  // of MB at this dictionary), which costs more than packing a small input.
  // Reuse changes no output byte: every encode sets the same properties and
  // starts from freshly initialised tables. Freed with the packer.
  void* encoder_ = nullptr;
};

}  // namespace sfx
