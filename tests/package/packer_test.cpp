/*
 * Tests the two DataPacker classes on their own. Compress and Decompress take a length that holds
 * the output capacity on entry and the bytes produced on return, and they report zlib's statuses
 * or LZMA status numbers. Packed sizes its buffer with MaxPackedSize, so every round trip also
 * tests that bound. Further tests pin the first stream bytes, the status for each kind of short
 * room or broken input, MaxPackedSize at the ends of the 32-bit range, that a reused LZMA packer
 * gives the same bytes as a fresh one, and what each call reports when no allocation succeeds.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "package/packer.h"
#include "fileobj/memory_helpers.h"
#include "support/test_support.h"

namespace sfx {
namespace {

using test::TestBytes;

constexpr uint32_t kSeed = 20240501;
const std::string kSeedNote = "pseudo-random data from seed " + std::to_string(kSeed);

// Packs `data` with `packer` into a buffer of its MaxPackedSize.
template <typename Packer>
std::vector<uint8_t> Packed(const std::vector<uint8_t>& data) {
  // A fresh packer on each call, so the reuse test below can compare against it.
  Packer packer;
  const auto size = static_cast<uint32_t>(data.size());
  std::vector<uint8_t> out(packer.MaxPackedSize(size));
  uint32_t length = static_cast<uint32_t>(out.size());
  // length goes in as the room and comes back as the packed size, to which out is then cut.
  EXPECT_EQ(packer.Compress(data.data(), size, out.data(), &length), 0);
  out.resize(length);
  return out;
}

// A zlib stream that asks for a preset dictionary.
std::vector<uint8_t> PackedWithDictionary(const std::vector<uint8_t>& data) {
  // This is built with zlib directly; Decompress must refuse, as bad data, a stream whose header
  // asks for a preset dictionary.
  z_stream z = {};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  static const Bytef kDictionary[] = "setup stub archive";
  EXPECT_EQ(deflateSetDictionary(&z, kDictionary, sizeof kDictionary - 1), Z_OK);
  // deflateBound gives the most that deflate can produce for this input, so one Z_FINISH call must
  // end the stream.
  std::vector<uint8_t> out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // total_out is what was written, and the vector is cut to it before deflateEnd frees the stream
  // state.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(DataPacker, RoundTripsBothMethods) {
  SCOPED_TRACE(kSeedNote);
  // Sizes run from empty to several hundred KB, and each comes in both a compressible and a random
  // form.
  const size_t sizes[] = {0, 1, 100, 65543, 300000};
  for (const size_t size : sizes) {
    for (const bool compressible : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (compressible ? " compressible" : " random"));
      const auto data = TestBytes(size, kSeed + static_cast<uint32_t>(size), compressible);
      const auto n = static_cast<uint32_t>(size);

      const auto zlib = Packed<DataPackerZlib>(data);
      ASSERT_GE(zlib.size(), 2u);
      EXPECT_EQ(zlib[0], 0x78);
      EXPECT_EQ(zlib[1], 0xDA) << "32 KiB window, maximum compression";
      const auto lzma = Packed<DataPackerLzma>(data);
      ASSERT_GE(lzma.size(), 5u);
      EXPECT_EQ(std::vector<uint8_t>(lzma.begin(), lzma.begin() + 5),
                (std::vector<uint8_t>{0x5D, 0x00, 0x00, 0x00, 0x01}))
          << "lc 3, lp 0, pb 2, dictionary 16 MiB";

      // One byte more than the data, filled with 0xEE, so the last byte shows any write past the
      // capacity n given in length.
      std::vector<uint8_t> back(size + 1, 0xEE);
      uint32_t length = n;
      EXPECT_EQ(DataPackerZlib().Decompress(zlib.data(), static_cast<uint32_t>(zlib.size()),
                                            back.data(), &length),
                0);
      EXPECT_EQ(length, n);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
      back.assign(size + 1, 0xEE);
      length = n;
      EXPECT_EQ(DataPackerLzma().Decompress(lzma.data(), static_cast<uint32_t>(lzma.size()),
                                            back.data(), &length),
                0);
      EXPECT_EQ(length, n);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
      // back was refilled before LZMA ran, so this check covers only the LZMA decoder.
      EXPECT_EQ(back[size], 0xEE) << "wrote past the capacity";
    }
  }
}

// ---- zlib ------------------------------------------------------------------------

TEST(DataPackerZlib, CompressStatuses) {
  SCOPED_TRACE(kSeedNote);
  const auto data = TestBytes(20000, kSeed, false);
  const auto n = static_cast<uint32_t>(data.size());
  DataPackerZlib packer;
  struct Case {
    const char* name;
    uint32_t capacity;
    int status;
  };
  const Case cases[] = {
      {"room of MaxPackedSize", packer.MaxPackedSize(n), Z_OK},
      {"too small", n / 2, Z_BUF_ERROR},
      {"no room at all", 0, Z_BUF_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One spare byte beyond the capacity given in length.
    std::vector<uint8_t> out(c.capacity + 1);
    uint32_t length = c.capacity;
    EXPECT_EQ(packer.Compress(data.data(), n, out.data(), &length), c.status);
    // Whatever the status, the reported length never passes the room given.
    EXPECT_LE(length, c.capacity);
  }
}

TEST(DataPackerZlib, DecompressStatuses) {
  SCOPED_TRACE(kSeedNote);
  const auto data = TestBytes(40000, kSeed, true);
  const auto n = static_cast<uint32_t>(data.size());
  const auto good = Packed<DataPackerZlib>(data);
  // cut keeps half the stream, badHeader breaks zlib's first header byte, and badChecksum flips
  // the last byte, which is part of the Adler-32 trailer.
  auto cut = good;
  cut.resize(good.size() / 2);
  auto badHeader = good;
  badHeader[0] = 0x00;
  auto badChecksum = good;
  badChecksum.back() ^= 0xFF;

  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    uint32_t capacity;
    int status;
    bool someOutput;  // a prefix of the data was produced
  };
  const Case cases[] = {
      {"exact room", good, n, Z_OK, true},
      {"more room than needed", good, n + 100, Z_OK, true},
      {"destination too small", good, n - 1, Z_BUF_ERROR, true},
      // zlib's one-call decoder reports output with no room at all as a data error.
      {"no room at all", good, 0, Z_DATA_ERROR, false},
      {"input ends before the stream", cut, n, Z_DATA_ERROR, true},
      {"no input", {}, n, Z_DATA_ERROR, false},
      {"corrupt header", badHeader, n, Z_DATA_ERROR, false},
      {"wrong checksum", badChecksum, n, Z_DATA_ERROR, true},
      {"asks for a preset dictionary", PackedWithDictionary(data), n, Z_DATA_ERROR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size is computed in size_t with one byte extra beyond the capacity.
    std::vector<uint8_t> out(size_t{c.capacity} + 1, 0);
    uint32_t length = c.capacity;
    EXPECT_EQ(DataPackerZlib().Decompress(c.stream.data(), static_cast<uint32_t>(c.stream.size()),
                                          out.data(), &length),
              c.status);
    EXPECT_LE(length, c.capacity);
    if (c.status == Z_OK) {
      EXPECT_EQ(length, n);
    }
    // On Z_BUF_ERROR the room filled up, so length must equal the whole capacity.
    if (c.status == Z_BUF_ERROR) {
      EXPECT_EQ(length, c.capacity) << "the bytes produced are reported";
    }
    EXPECT_EQ(length > 0, c.someOutput) << "length " << length;
    // Any output that is reported must be a prefix of the original data, even on failure.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + length, data.begin()));
  }
}

TEST(DataPackerZlib, MaxPackedSize) {
  // The expected values fit n + n / 1000 + 12 in 32-bit arithmetic: 1000 gives 1000 + 1 + 12 =
  // 1013, and 0xFFFFFFFF gives 4294967295 + 4294967 + 12, which wraps to 4294978.
  const uint32_t cases[][2] = {
      {0, 12}, {999, 1011}, {1000, 1013}, {1000000, 1001012}, {0xFFFFFFFFu, 4294978u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(DataPackerZlib().MaxPackedSize(c[0]), c[1]);
  }
}

// ---- LZMA ------------------------------------------------------------------------

TEST(DataPackerLzma, CompressStatuses) {
  SCOPED_TRACE(kSeedNote);
  const auto data = TestBytes(20000, kSeed, false);
  const auto n = static_cast<uint32_t>(data.size());
  DataPackerLzma packer;
  struct Case {
    const char* name;
    uint32_t capacity;
    int status;
  };
  const Case cases[] = {
      {"room of MaxPackedSize", packer.MaxPackedSize(n), 0},
      {"no room at all", 0, kLzmaStatusNoRoom},
      {"one byte", 1, kLzmaStatusNoRoom},
      {"room for the properties only", 5, kLzmaStatusNoRoom},
      {"too small for the stream", 6, 7},  // the library's "output overflow"
      {"half the input", n / 2, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0xEE fill, one byte past the capacity, checks both that nothing is written and that
    // nothing lands past the end.
    std::vector<uint8_t> out(size_t{c.capacity} + 1, 0xEE);
    uint32_t length = c.capacity;
    EXPECT_EQ(packer.Compress(data.data(), n, out.data(), &length), c.status);
    if (c.status == kLzmaStatusNoRoom) {
      EXPECT_EQ(length, c.capacity);
      EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xEE)) << "nothing written";
    } else {
      EXPECT_LE(length, c.capacity);
      EXPECT_EQ(out[c.capacity], 0xEE) << "wrote past the capacity";
    }
  }
}

TEST(DataPackerLzma, DecompressStatuses) {
  SCOPED_TRACE(kSeedNote);
  const auto data = TestBytes(40000, kSeed, true);
  const auto n = static_cast<uint32_t>(data.size());
  const auto good = Packed<DataPackerLzma>(data);
  // cut loses the last byte, trailing adds one byte after the end, and badStart breaks the byte
  // that follows the 5 properties.
  auto cut = good;
  cut.resize(good.size() - 1);
  auto trailing = good;
  trailing.push_back(0);
  auto badProps = good;
  badProps[0] = 9 * 5 * 5;  // pb 5: beyond what the format allows
  auto badStart = good;
  badStart[5] = 0x80;  // a stream's first byte is always 0

  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    uint32_t capacity;
    int status;
    uint32_t produced;
  };
  // A produced value of 0xFFFFFFFF marks a row whose length is not checked; rooms both above and
  // below n give a nonzero status, and only the exact room gives 0.
  const Case cases[] = {
      {"exact room", good, n, 0, n},
      {"stream holds more than the room", good, n - 1, kLzmaStatusInputLeft, n - 1},
      {"a byte after the stream", trailing, n, kLzmaStatusInputLeft, n},
      {"stream ends before the room is full", good, n + 100, 6, n},
      {"stream cut short", cut, n, 6, 0xFFFFFFFF},
      {"properties only", std::vector<uint8_t>(good.begin(), good.begin() + 5), n, 6, 0},
      {"fewer than 5 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 4), n, 6, 0},
      {"no input", {}, n, 6, 0},
      {"properties not supported", badProps, n, 4, 0},
      {"corrupt data", badStart, n, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(size_t{c.capacity} + 1, 0);
    uint32_t length = c.capacity;
    EXPECT_EQ(DataPackerLzma().Decompress(c.stream.data(), static_cast<uint32_t>(c.stream.size()),
                                          out.data(), &length),
              c.status);
    if (c.produced != 0xFFFFFFFF) {
      EXPECT_EQ(length, c.produced);
    }
    EXPECT_LE(length, c.capacity);
    // min(length, n) keeps the comparison inside data, because length can reach a capacity of n +
    // 100.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + std::min(length, n), data.begin()));
  }
}

TEST(DataPackerLzma, MaxPackedSize) {
  // The expected values fit n * 11 / 10 + 16384 in 32-bit arithmetic: 1000 gives 1100 + 16384 =
  // 17484, and 390451573 * 11 wraps to 7, whose tenth is 0.
  const uint32_t cases[][2] = {
      {0, 16384},           {10, 16395},
      {1000, 17484},        {390451572u, 429513113u},  // the largest n whose n * 11 fits in 32 bits
      {390451573u, 16384u},                            // n * 11 wraps to 7
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(DataPackerLzma().MaxPackedSize(c[0]), c[1]);
  }
}

// ---- Out of memory -----------------------------------------------------------------

// Each row runs in a setting where no allocation succeeds.
// A packer used again gives the same bytes as a fresh one, whatever it
// packed before (its encoder is kept between calls).
TEST(DataPackerLzma, ReusedPackerPacksLikeAFreshOne) {
  SCOPED_TRACE(kSeedNote);
  // The first and last inputs are the same 70000 bytes, so the last packing must still match after
  // the random, tiny and empty inputs in between.
  const std::vector<std::vector<uint8_t>> inputs = {
      TestBytes(70000, kSeed, true), TestBytes(10, kSeed + 1, false),
      TestBytes(5000, kSeed + 2, false), TestBytes(0, kSeed, true), TestBytes(70000, kSeed, true)};
  DataPackerLzma reused;
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    const std::vector<uint8_t>& data = inputs[i];
    const auto size = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> out(reused.MaxPackedSize(size));
    uint32_t length = static_cast<uint32_t>(out.size());
    ASSERT_EQ(reused.Compress(data.data(), size, out.data(), &length), 0);
    out.resize(length);
    // The reused packer's output is compared with a fresh packer's output from Packed.
    EXPECT_EQ(out, Packed<DataPackerLzma>(data));
  }
}

TEST(DataPacker, OutOfMemoryStatuses) {
  SCOPED_TRACE(kSeedNote);
  // Reaches each starved run through void*, since the case functions are plain pointers that
  // capture nothing.
  struct Context {
    std::vector<uint8_t> data, zlib, lzma;
    std::vector<uint8_t> out;
  } context;
  context.data = TestBytes(50000, kSeed, true);
  context.zlib = Packed<DataPackerZlib>(context.data);
  context.lzma = Packed<DataPackerLzma>(context.data);
  // 200000 bytes of room, more than the 50000 data bytes or their packed form need.
  context.out.resize(200000);

  struct Case {
    const char* name;
    // Captureless lambdas convert to this function pointer type, which RunStarved takes.
    int (*run)(void*);
    int status;
  };
  const Case cases[] = {
      {"zlib Compress",
       [](void* p) {
         auto& c = *static_cast<Context*>(p);
         uint32_t length = static_cast<uint32_t>(c.out.size());
         return DataPackerZlib().Compress(c.data.data(), static_cast<uint32_t>(c.data.size()),
                                          c.out.data(), &length);
       },
       Z_MEM_ERROR},
      {"zlib Decompress",
       [](void* p) {
         auto& c = *static_cast<Context*>(p);
         uint32_t length = static_cast<uint32_t>(c.out.size());
         return DataPackerZlib().Decompress(c.zlib.data(), static_cast<uint32_t>(c.zlib.size()),
                                            c.out.data(), &length);
       },
       Z_MEM_ERROR},
      {"LZMA Compress",
       [](void* p) {
         auto& c = *static_cast<Context*>(p);
         uint32_t length = static_cast<uint32_t>(c.out.size());
         return DataPackerLzma().Compress(c.data.data(), static_cast<uint32_t>(c.data.size()),
                                          c.out.data(), &length);
       },
       kLzmaStatusNoMemory},
      {"LZMA Decompress",
       [](void* p) {
         auto& c = *static_cast<Context*>(p);
         // The LZMA decoder gets exactly the data's size as room, the length it needs for a status
         // of 0.
         uint32_t length = static_cast<uint32_t>(c.data.size());
         return DataPackerLzma().Decompress(c.lzma.data(), static_cast<uint32_t>(c.lzma.size()),
                                            c.out.data(), &length);
       },
       kLzmaStatusNoMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With zero headroom, the status checked is the one each call reports when it cannot allocate.
    const auto run = test::RunStarved(0, /*fillHeap=*/true, c.run, &context);
    // The test is skipped when the starved run cannot be set up, and run.why gives the reason.
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.value, c.status);
  }
}

}  // namespace
}  // namespace sfx
