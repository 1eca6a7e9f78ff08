/*
 * Checks the package format from end to end. MakePackage and WritePackage lay down a header of
 * kPackageHeaderSize bytes: a 16-byte magic that picks zlib or LZMA, the unpacked size at offset
 * 16 and the packed size at offset 20, followed by the packed stream. UnpackPackage reads such a
 * package from a file object, fetches the stream as one block and returns a new[] buffer that the
 * caller deletes. The tests edit the header fields in memory and run UnpackPackage over a
 * CountingFile, so each case can check the result, whether the output pointer was touched, and
 * that every fetched block went back. The last two tests run under a memory cap to show that huge
 * declared sizes fail early and that failures leave nothing allocated.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/little_endian.h"
#include "fileobj/file_objects.h"
#include "package/package.h"
#include "fileobj/memory_helpers.h"
#include "support/test_support.h"

namespace sfx {
namespace {

using test::CaseDir;
using test::TestBytes;
using test::U16;

constexpr uint32_t kSeed = 7340033;
const std::string kSeedNote = "pseudo-random data from seed " + std::to_string(kSeed);

// Reads the 32-bit value at byte offset at; the caller must keep at + 4 within the vector.
uint32_t GetUInt32(const std::vector<uint8_t>& bytes, size_t at) {
  return sfx::GetUInt32(bytes.data() + at);
}

void SetUInt32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  PutUInt32(bytes.data() + at, value);
}

// A failing MakePackage is recorded as a test failure, and the test goes on with whatever the
// vector then holds.
std::vector<uint8_t> Package(PackMethod method, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> package;
  EXPECT_EQ(MakePackage(method, data.data(), static_cast<uint32_t>(data.size()), package), 0u);
  return package;
}

// A memory file that counts the blocks it hands out and takes back.
class CountingFile : public CMFile {
 public:
  uint8_t* GetBlock(uint32_t count) override {
    ++asked;
    uint8_t* block = CMFile::GetBlock(count);
    if (block != nullptr) ++given;
    return block;
  }
  void ReleaseBlock(uint8_t* block) override {
    if (block != nullptr) ++returned;
    CMFile::ReleaseBlock(block);
  }
  int asked = 0, given = 0, returned = 0;
};

// The outcome of UnpackPackage over a copy of `package` in memory.
struct Unpacked {
  Result result;
  uint8_t* data;  // kUntouched when UnpackPackage did not set it; freed after a success
  std::vector<uint8_t> bytes;
  int asked, given, returned;
};

// Its address is neither null nor any allocation, so a data field still equal to kUntouched proves
// that UnpackPackage never wrote the pointer.
uint8_t untouchedMark;
uint8_t* const kUntouched = &untouchedMark;

// Takes the package by value and attaches the file to that copy, so the caller's vector stays as
// it was.
Unpacked Unpack(std::vector<uint8_t> package) {
  uint8_t none = 0;  // something to attach to when the package is empty
  CountingFile file;
  EXPECT_TRUE(
      file.Attach(package.empty() ? &none : package.data(), static_cast<uint32_t>(package.size())));
  Unpacked out{};
  out.data = kUntouched;
  // A nonzero start, so a success that left size unset could not pass as an empty result.
  uint32_t size = 0xDEAD;
  out.result = UnpackPackage(file, out.data, size);
  // On success the buffer is copied out and freed here; on failure nothing is freed, and the tests
  // expect data to be null then.
  if (out.result == 0) {
    out.bytes.assign(out.data, out.data + size);
    delete[] out.data;
  }
  out.asked = file.asked;
  out.given = file.given;
  out.returned = file.returned;
  return out;
}

const char* Name(PackMethod method) { return method == PackMethod::kZlib ? "zlib" : "LZMA"; }

TEST(Package, RoundTripsAndLayout) {
  SCOPED_TRACE(kSeedNote);
  for (const auto method : {PackMethod::kZlib, PackMethod::kLzma}) {
    for (const size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{200003}}) {
      SCOPED_TRACE(std::string(Name(method)) + ", " + std::to_string(size) + " bytes");
      const auto data = TestBytes(size, kSeed + static_cast<uint32_t>(size), true);
      auto package = Package(method, data);
      ASSERT_GE(package.size(), kPackageHeaderSize);
      // The magic differs by method, and the test pins both strings exactly.
      const char* magic = method == PackMethod::kZlib ? "KVXsetupFPkgFile" : "KVXsetupFPkgFil3";
      EXPECT_EQ(std::string(package.begin(), package.begin() + 16), magic);
      // The unpacked size sits at offset 16 and the packed size at 20; the packed size counts only
      // what follows the header.
      EXPECT_EQ(GetUInt32(package, 16), size);
      EXPECT_EQ(GetUInt32(package, 20), package.size() - kPackageHeaderSize);
      // The stream starts right after the header, with the same first bytes that DataPacker's
      // tests check.
      if (method == PackMethod::kZlib) {
        EXPECT_EQ(package[24], 0x78);
        EXPECT_EQ(package[25], 0xDA);
      } else {
        EXPECT_EQ(std::vector<uint8_t>(package.begin() + 24, package.begin() + 29),
                  (std::vector<uint8_t>{0x5D, 0, 0, 0, 1}));
      }

      // In the archive a signature block follows every package; it is not read.
      package.insert(package.end(), 48, 0xA5);
      const auto unpacked = Unpack(package);
      ASSERT_EQ(unpacked.result, 0u);
      EXPECT_EQ(unpacked.bytes, data);
      // The stream comes as one block, fetched once and given back once.
      EXPECT_EQ(unpacked.given, 1);
      EXPECT_EQ(unpacked.returned, 1);
    }
  }
}

TEST(Package, WrittenToADiskFileAndReadBack) {
  SCOPED_TRACE(kSeedNote);
  const auto dir = CaseDir();
  const auto data = TestBytes(70000, kSeed, true);
  for (const auto method : {PackMethod::kZlib, PackMethod::kLzma}) {
    SCOPED_TRACE(Name(method));
    const auto path = dir / (std::string(Name(method)) + ".pkg");
    {
      // The inner scope ends the writer before the file is read back and reopened.
      CUFile file;
      ASSERT_TRUE(file.Create(U16(path).c_str()));
      ASSERT_EQ(WritePackage(file, method, data.data(), static_cast<uint32_t>(data.size())), 0u);
    }
    // WritePackage must write exactly what MakePackage builds.
    EXPECT_EQ(test::ReadFileBytes(path), Package(method, data));

    CUFile file;
    ASSERT_TRUE(file.OpenRead(U16(path).c_str()));
    file.Seek(100, 0);  // UnpackPackage starts from offset 0 whatever the position
    uint8_t* out = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(UnpackPackage(file, out, size), 0u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + size), data);
    delete[] out;
  }
}

TEST(Package, WriteThatDoesNotFit) {
  SCOPED_TRACE(kSeedNote);
  // Random bytes barely compress, so 5000 of them cannot fit in 100 bytes of memory.
  const auto data = TestBytes(5000, kSeed, false);
  std::vector<uint8_t> memory(100);
  CMFile small;
  ASSERT_TRUE(small.Attach(memory.data(), 100));
  EXPECT_EQ(WritePackage(small, PackMethod::kZlib, data.data(), 5000), kErrorWriteFault);

  // This file is never created or opened: the write fails, and the file keeps kErrorInvalidHandle
  // as its last error.
  CUFile closed;
  EXPECT_EQ(WritePackage(closed, PackMethod::kLzma, data.data(), 5000), kErrorWriteFault);
  EXPECT_EQ(closed.lastError, kErrorInvalidHandle);

  // The three bytes put in beforehand show that a refused method empties the output rather than
  // leaving it as it was.
  std::vector<uint8_t> package(3, 1);
  EXPECT_EQ(MakePackage(static_cast<PackMethod>(3), data.data(), 5000, package),
            kErrorInvalidParameter);
  EXPECT_TRUE(package.empty());
}

TEST(Package, TheMagicChoosesTheMethod) {
  SCOPED_TRACE(kSeedNote);
  const auto data = TestBytes(3000, kSeed, true);
  const auto zlib = Package(PackMethod::kZlib, data);
  const auto lzma = Package(PackMethod::kLzma, data);
  // Each package gets the other method's magic, and decoding the stream with the wrong method must
  // fail as bad data.
  auto zlibAsLzma = zlib;
  std::memcpy(zlibAsLzma.data(), kPackageMagicLzma, 16);
  auto lzmaAsZlib = lzma;
  std::memcpy(lzmaAsZlib.data(), kPackageMagicZlib, 16);
  EXPECT_EQ(Unpack(zlibAsLzma).result, ERROR_SFX_DATA);
  EXPECT_EQ(Unpack(lzmaAsZlib).result, ERROR_SFX_DATA);

  // Every magic that is one off in any of its 16 bytes is unknown, and
  // leaves the caller's pointer alone.
  for (const auto* package : {&zlib, &lzma}) {
    for (size_t i = 0; i < kPackageMagicSize; ++i) {
      for (const int delta : {-1, 1}) {
        SCOPED_TRACE((package == &zlib ? "zlib byte " : "LZMA byte ") + std::to_string(i) +
                     (delta > 0 ? " +1" : " -1"));
        auto changed = *package;
        // uint8_t arithmetic wraps, so -1 on a 0 byte gives 255 and +1 on 255 gives 0; either way
        // the byte differs from the magic.
        changed[i] = static_cast<uint8_t>(changed[i] + delta);
        const auto unpacked = Unpack(changed);
        EXPECT_EQ(unpacked.result, ERROR_SFX_DATA);
        EXPECT_EQ(unpacked.data, kUntouched);
        // No block is fetched and the pointer is not written, so the magic is checked before
        // anything else.
        EXPECT_EQ(unpacked.asked, 0);
      }
    }
  }
}

TEST(Package, DeclaredSizesAgainstTheStream) {
  SCOPED_TRACE(kSeedNote);
  const auto data = TestBytes(30000, kSeed, true);
  const auto n = static_cast<uint32_t>(data.size());
  const auto zlib = Package(PackMethod::kZlib, data);
  const auto lzma = Package(PackMethod::kLzma, data);
  const auto zlibPacked = GetUInt32(zlib, 20);
  const auto lzmaPacked = GetUInt32(lzma, 20);

  struct Case {
    const char* name;
    const std::vector<uint8_t>* package;
    uint32_t unpackedSize;
    uint32_t packedSize;
    Result result;
    uint32_t size;  // when it succeeds
  };
  // LZMA must see the exact unpacked size. zlib accepts a declared size above what the stream
  // gives, succeeding with the stream's n bytes, but not a size below it. A packed size that runs
  // past the file's end comes back as kErrorNotEnoughMemory, not as a data error.
  const Case cases[] = {
      {"LZMA as declared", &lzma, n, lzmaPacked, 0, n},
      {"LZMA stream longer than declared", &lzma, n - 1, lzmaPacked, ERROR_SFX_DATA, 0},
      {"LZMA stream much longer than declared", &lzma, n / 2, lzmaPacked, ERROR_SFX_DATA, 0},
      {"LZMA stream shorter than declared", &lzma, n + 1, lzmaPacked, ERROR_SFX_DATA, 0},
      {"LZMA packed size one short", &lzma, n, lzmaPacked - 1, ERROR_SFX_DATA, 0},
      {"zlib as declared", &zlib, n, zlibPacked, 0, n},
      {"zlib stream shorter than declared", &zlib, n + 100, zlibPacked, 0, n},
      {"zlib stream longer than declared", &zlib, n - 1, zlibPacked, ERROR_SFX_DATA, 0},
      {"zlib packed size one short", &zlib, n, zlibPacked - 1, ERROR_SFX_DATA, 0},
      {"zlib declared empty", &zlib, 0, zlibPacked, ERROR_SFX_DATA, 0},
      {"packed size one past the end", &zlib, n, zlibPacked + 1, kErrorNotEnoughMemory, 0},
      {"packed size near 2^32", &lzma, n, 0xFFFFFFFFu, kErrorNotEnoughMemory, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case copies the package and overwrites both sizes, at offsets 16 and 20.
    auto package = *c.package;
    SetUInt32(package, 16, c.unpackedSize);
    SetUInt32(package, 20, c.packedSize);
    const auto unpacked = Unpack(package);
    EXPECT_EQ(unpacked.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(unpacked.bytes.size(), c.size);
      EXPECT_TRUE(std::equal(unpacked.bytes.begin(), unpacked.bytes.end(), data.begin()));
    } else {
      EXPECT_EQ(unpacked.data, nullptr) << "set to null once the magic matched";
    }
    EXPECT_EQ(unpacked.given, unpacked.returned) << "every block goes back";
  }
}

TEST(Package, CutHeaders) {
  SCOPED_TRACE(kSeedNote);
  const auto lzma = Package(PackMethod::kLzma, TestBytes(100, kSeed, true));
  struct Case {
    const char* name;
    size_t length;
    Result result;
  };
  // At 24 bytes the header is whole but declares a packed stream that the file does not hold, the
  // same case as a packed size past the end; shorter cuts fail as bad data.
  const Case cases[] = {
      {"empty", 0, ERROR_SFX_DATA},
      {"part of the magic", 10, ERROR_SFX_DATA},
      {"magic only", 16, ERROR_SFX_DATA},  // sizes read as 0: no stream to decode
      {"magic and unpacked size", 20, ERROR_SFX_DATA},
      {"header only", 24, kErrorNotEnoughMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> cut(lzma.begin(), lzma.begin() + c.length);
    EXPECT_EQ(Unpack(cut).result, c.result);
  }
}

// ---- Memory that cannot be had -------------------------------------------------------

// Headroom for the runs below: allocations beyond it fail.
constexpr size_t kHeadroom = size_t{512} << 20;

// Reaches the starved run through its void* argument, since the callbacks capture nothing.
struct StarvedContext {
  std::vector<uint8_t> package;
};

TEST(Package, HugeDeclaredSizeFailsBeforeTheBlockIsFetched) {
  SCOPED_TRACE(kSeedNote);
  StarvedContext context;
  context.package = Package(PackMethod::kZlib, TestBytes(1000, kSeed, true));
  // An unpacked size of 2^32 - 1 bytes, whose output buffer cannot be had within the headroom.
  SetUInt32(context.package, 16, 0xFFFFFFFFu);
  const auto run = test::RunStarved(
      kHeadroom, /*fillHeap=*/false,
      [](void* p) {
        auto& c = *static_cast<StarvedContext*>(p);
        CountingFile file;
        file.Attach(c.package.data(), static_cast<uint32_t>(c.package.size()));
        uint8_t* out = kUntouched;
        uint32_t size = 0;
        const Result result = UnpackPackage(file, out, size);
        if (result != kErrorNotEnoughMemory) return 1;
        if (out != nullptr) return 2;
        // asked staying 0 shows that the output buffer is sought before the stream's block, so
        // this failure costs no read.
        if (file.asked != 0) return 3;
        return 0;
      },
      &context);
  // The test is skipped, not failed, when the capped run cannot be set up.
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.value, 0) << "1: wrong result, 2: data not null, 3: the block was fetched";
}

TEST(Package, FailuresLeaveNothingAllocated) {
  SCOPED_TRACE(kSeedNote);
  // Each round allocates a buffer of the declared 128 MiB and then fails on
  // the packed size; if the buffer stayed, the rounds would use up the
  // address space and the last allocation would fail.
  StarvedContext context;
  context.package = Package(PackMethod::kLzma, TestBytes(1000, kSeed, true));
  // 128 MiB is declared, and with the packed size one past the end below, each round allocates the
  // output and then fails to fetch the block.
  SetUInt32(context.package, 16, 128u << 20);
  SetUInt32(context.package, 20, GetUInt32(context.package, 20) + 1);
  const auto run = test::RunStarved(
      kHeadroom, /*fillHeap=*/false,
      [](void* p) {
        auto& c = *static_cast<StarvedContext*>(p);
        // 32 rounds of 128 MiB make 4 GiB, far over the 512 MiB headroom, so a leak would use it
        // up long before the last round.
        for (int round = 0; round < 32; ++round) {
          CMFile file;
          file.Attach(c.package.data(), static_cast<uint32_t>(c.package.size()));
          uint8_t* out = nullptr;
          uint32_t size = 0;
          if (UnpackPackage(file, out, size) != kErrorNotEnoughMemory) return 100 + round;
        }
        // nothrow new gives null instead of throwing, so a leak shows as the return value 1.
        std::unique_ptr<uint8_t[]> last(new (std::nothrow) uint8_t[128u << 20]);
        return last ? 0 : 1;
      },
      &context);
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.value, 0) << "1: memory was left allocated, 100+n: round n gave another result";
}

}  // namespace
}  // namespace sfx
