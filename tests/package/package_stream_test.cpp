// StreamPacker against MakePackage: the same packed bytes, whatever the
// pieces in which the input arrives; and what it says when its input or
// output fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "package/package.h"
#include "package/package_stream.h"
#include "support/test_support.h"

namespace sfx {
namespace {

using test::TestBytes;

// A fixed seed, so every run packs the same bytes; kSeedNote adds it to each failure message
// through SCOPED_TRACE.
constexpr uint32_t kSeed = 2718281;
const std::string kSeedNote = "pseudo-random data from seed " + std::to_string(kSeed);

// Hands out `data` in pieces whose sizes cycle through `pieces` (each cut
// to what the packer asks for); fails after `failAfter` bytes when set.
class MemorySource : public PackSource {
 public:
  // data_ keeps only a reference, so the vector must outlive the source; pieces must not be empty,
  // because Read takes a modulo by its size.
  MemorySource(const std::vector<uint8_t>& data, std::vector<size_t> pieces,
               size_t failAfter = SIZE_MAX)
      : data_(data), pieces_(std::move(pieces)), failAfter_(failAfter) {}

  // Each call gives the smallest of the packer's capacity, the next piece size and what is left,
  // so pieces {1, 7} with capacity 4 give 1, 4, 1, 4... bytes. Once the data runs out it answers
  // true with got 0, which is how the end of input shows. The failure check comes before any copy,
  // so failAfter 0 fails the first call, and failAfter 1 MiB with 1 MiB pieces fails the second.
  bool Read(uint8_t* buffer, size_t capacity, size_t& got) override {
    EXPECT_NE(capacity, 0u);
    // This is counted even on a failing call, so asked stays 0 only if Read was never called.
    asked += capacity;
    if (at_ >= failAfter_) return false;
    got = std::min({capacity, pieces_[next_++ % pieces_.size()], data_.size() - at_});
    std::copy_n(data_.begin() + at_, got, buffer);
    at_ += got;
    return true;
  }
  // The total capacity requested, read by the test of a refused method.
  size_t asked = 0;

 private:
  const std::vector<uint8_t>& data_;
  std::vector<size_t> pieces_;
  size_t failAfter_;
  size_t at_ = 0, next_ = 0;
};

// Takes each write whole or refuses it whole: a write that would pass limit_ adds nothing, so a
// limit of 0 refuses the first non-empty write.
class MemorySink : public PackSink {
 public:
  explicit MemorySink(size_t limit = SIZE_MAX) : limit_(limit) {}
  bool Write(const uint8_t* data, size_t size) override {
    if (bytes.size() + size > limit_) return false;
    bytes.insert(bytes.end(), data, data + size);
    return true;
  }
  std::vector<uint8_t> bytes;

 private:
  size_t limit_;
};

// Any method other than kLzma is named zlib; the name is used only in trace messages.
const char* MethodName(PackMethod method) { return method == PackMethod::kLzma ? "lzma" : "zlib"; }

TEST(StreamPacker, PacksWhatMakePackagePacksWhateverThePieces) {
  SCOPED_TRACE(kSeedNote);
  // Compressible and pseudo-random stretches, longer than the packer's
  // 1 MiB input piece and not a multiple of it.
  std::vector<uint8_t> mixed = TestBytes((1u << 20) + 999, kSeed, true);
  // The noise goes in at offset 500000, inside the compressible run, so the packer's 1 MiB pieces
  // cut across a switch between the two kinds of data.
  const std::vector<uint8_t> noise = TestBytes(700001, kSeed + 1, false);
  mixed.insert(mixed.begin() + 500000, noise.begin(), noise.end());
  const std::vector<uint8_t> empty, one = {0x42}, text = TestBytes(70000, kSeed + 2, true);
  struct Row {
    const char* name;
    const std::vector<uint8_t>& data;
    std::vector<size_t> pieces;
  };
  // Piece sizes such as 1 and 77 make the packer meet reads far shorter than it asked for; the
  // empty row checks that a zero-length input still gives MakePackage's output.
  const std::vector<Row> rows = {
      {"empty", empty, {1u << 20}},
      {"one byte", one, {1}},
      {"small, whole", text, {1u << 20}},
      {"small, byte by byte and odd pieces", text, {1, 7, 4096, 3, 65537}},
      {"2.2 MiB, whole pieces", mixed, {1u << 20}},
      {"2.2 MiB, odd pieces", mixed, {333333, 1, 1u << 20, 77}},
  };
  StreamPacker packer;  // one for all rows: it must not carry anything over
  for (PackMethod method : {PackMethod::kZlib, PackMethod::kLzma}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(MethodName(method)) + ", " + row.name);
      std::vector<uint8_t> expected;
      // MakePackage gives the whole package, header included, in one call, and serves as the
      // reference.
      ASSERT_EQ(
          MakePackage(method, row.data.data(), static_cast<uint32_t>(row.data.size()), expected),
          0u);
      MemorySource source(row.data, row.pieces);
      MemorySink sink;
      uint64_t packedSize = 0;
      ASSERT_EQ(
          packer.Pack(method, source, static_cast<uint32_t>(row.data.size()), sink, packedSize),
          0u);
      // packedSize must report exactly the bytes handed to the sink.
      EXPECT_EQ(packedSize, sink.bytes.size());
      // Pack writes only the packed stream, so the header is built here from the two sizes and
      // prepended before the comparison with MakePackage.
      uint8_t header[kPackageHeaderSize];
      PutPackageHeader(header, method, static_cast<uint32_t>(row.data.size()),
                       static_cast<uint32_t>(packedSize));
      std::vector<uint8_t> package(header, header + kPackageHeaderSize);
      package.insert(package.end(), sink.bytes.begin(), sink.bytes.end());
      ASSERT_EQ(package.size(), expected.size());
      // A plain bool check keeps a mismatch from printing megabytes of bytes.
      EXPECT_TRUE(package == expected) << "the packed bytes differ";
    }
  }
}

TEST(StreamPacker, FailuresOfItsInputAndOutput) {
  SCOPED_TRACE(kSeedNote);
  // Pseudo-random data of 2 MiB plus 5 bytes, so it does not divide evenly into 1 MiB pieces.
  const std::vector<uint8_t> data = TestBytes((2u << 20) + 5, kSeed + 3, false);
  // The first 1.5 MiB; declared below with data.size(), this source ends 512 KiB plus 5 bytes
  // early.
  const std::vector<uint8_t> shorter(data.begin(), data.begin() + (3u << 19));
  struct Row {
    const char* name;
    const std::vector<uint8_t>& given;  // what the source holds
    size_t failAfter, sinkLimit;
    Result expected;
  };
  const std::vector<Row> rows = {
      {"input fails at once", data, 0, SIZE_MAX, kErrorReadFault},
      {"input fails midway", data, 1u << 20, SIZE_MAX, kErrorReadFault},
      {"input ends early", shorter, SIZE_MAX, SIZE_MAX, ERROR_SFX_DATA},
      {"output refuses the first bytes", data, SIZE_MAX, 0, kErrorWriteFault},
      {"output refuses midway", data, SIZE_MAX, 1u << 19, kErrorWriteFault},
  };
  StreamPacker packer;
  for (PackMethod method : {PackMethod::kZlib, PackMethod::kLzma}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(MethodName(method)) + ", " + row.name);
      // With 1 MiB pieces and failAfter of 1 MiB, the first read succeeds and the second fails,
      // after part of the input has been packed.
      MemorySource source(row.given, {1u << 20}, row.failAfter);
      MemorySink sink(row.sinkLimit);
      uint64_t packedSize = 0;
      // Every row declares the size of data, even the row whose source holds only shorter.
      EXPECT_EQ(packer.Pack(method, source, static_cast<uint32_t>(data.size()), sink, packedSize),
                row.expected);
    }
    // The packer still packs properly after the failures.
    SCOPED_TRACE(std::string(MethodName(method)) + ", after the failures");
    // Packing shorter with its own size after the failures shows that the packer keeps no failure
    // state.
    MemorySource source(shorter, {1u << 20});
    MemorySink sink;
    uint64_t packedSize = 0;
    ASSERT_EQ(packer.Pack(method, source, static_cast<uint32_t>(shorter.size()), sink, packedSize),
              0u);
    std::vector<uint8_t> expected;
    ASSERT_EQ(MakePackage(method, shorter.data(), static_cast<uint32_t>(shorter.size()), expected),
              0u);
    // The sink holds no header, so only the bytes after kPackageHeaderSize of MakePackage's output
    // are compared.
    EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(),
                           expected.begin() + kPackageHeaderSize, expected.end()));
  }
  // A fresh packer, so the bad method is the first thing it sees.
  StreamPacker fresh;
  MemorySource source(data, {1});
  MemorySink sink;
  uint64_t packedSize = 0;
  // A method value outside the two used here is refused with kErrorInvalidParameter, and asked
  // staying 0 shows this happens before the source is read.
  EXPECT_EQ(fresh.Pack(static_cast<PackMethod>(7), source, 1, sink, packedSize),
            kErrorInvalidParameter);
  EXPECT_EQ(source.asked, 0u);
}

}  // namespace
}  // namespace sfx
