/*
 * Tests the memory-backed CMFile and the disk-backed CUFile, the little-endian readers over both,
 * and MapRuntimeError. Most tests are tables of cases. Each case builds a fresh file object, seeks
 * from the start, makes one call, and checks the return value, the count of bytes moved and the
 * position afterwards. The seek origin is 0 for the start, 1 for the current position and 2 for
 * the end. CUFile tests work in folders from CaseDir and read lastError after each failure,
 * resetting that public field between calls so that each check sees only what the last call set.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fileobj/file_objects.h"
#include "fileobj/memory_helpers.h"
#include "support/test_support.h"

namespace sfx {
namespace {

namespace fs = std::filesystem;
using test::CaseDir;
using test::ReadFileBytes;
using test::TestBytes;
using test::U16;
using test::WriteFileBytes;

// 100 bytes, so that the table's positions 90, 96 and 150 fall near, at or past the end.
constexpr uint32_t kSize = 100;
constexpr uint32_t kSeed = 65537;
// Handed to SCOPED_TRACE so that a failure names the seed that produced its data.
const std::string kSeedNote = "pseudo-random data from seed " + std::to_string(kSeed);

// Byte i holds i truncated to 8 bits, so for n up to 256 every byte equals its offset, and any
// copied range can be checked against where it came from.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

// ---- CMFile ------------------------------------------------------------------

TEST(CMFile, AttachAndClose) {
  uint8_t first[4] = {1, 2, 3, 4};
  uint8_t second[8] = {};
  CMFile file;
  // A null pointer is refused and the file stays closed.
  EXPECT_FALSE(file.Attach(nullptr, 4));
  EXPECT_FALSE(file.IsOpen());
  ASSERT_TRUE(file.Attach(first, 4));
  EXPECT_EQ(file.GetSize(), 4u);
  EXPECT_EQ(file.GetPosition(), 0u);
  file.Seek(2, 0);
  // The refused second Attach changes nothing: the file still reports 4 bytes at position 2.
  EXPECT_FALSE(file.Attach(second, 8)) << "attaching an attached file";
  EXPECT_EQ(file.GetSize(), 4u);
  EXPECT_EQ(file.GetPosition(), 2u);

  file.Close();
  EXPECT_FALSE(file.IsOpen());
  uint8_t byte = 0;
  // Once closed, Read, Write and GetBlock all refuse.
  EXPECT_FALSE(file.Read(&byte, 1, nullptr));
  EXPECT_FALSE(file.Write(&byte, 1, nullptr));
  EXPECT_EQ(file.GetBlock(0), nullptr);

  // Close clears the old view, so Attach works again and the position starts over at 0.
  ASSERT_TRUE(file.Attach(second, 8)) << "a closed file attaches again";
  EXPECT_EQ(file.GetSize(), 8u);
  EXPECT_EQ(file.GetPosition(), 0u);
}

// Read and Write share their bounds: a table over a memory file of kSize bytes.
struct TransferCase {
  const char* name;
  int32_t seekTo;  // from the start
  uint32_t count;
  // Expected return value of Read or Write.
  bool ok;
  uint32_t moved;     // bytes transferred when ok
  uint32_t position;  // position afterwards
};

// "cut at the end": from 90, 20 bytes are asked, only 10 remain, so the call succeeds with 10 and
// ends at 100. "zero bytes at the end" fails though "zero bytes inside" succeeds, so the position
// must lie before the end. "count that wraps": 96 + 0xFFFFFFFE overflows to 94, yet 4 bytes must
// move, so the count is clipped to what remains instead of going through that sum.
const TransferCase kTransferCases[] = {
    {"whole block", 0, kSize, true, kSize, kSize},
    {"inside", 10, 20, true, 20, 30},
    {"zero bytes inside", 50, 0, true, 0, 50},
    {"cut at the end", 90, 20, true, 10, kSize},
    {"exactly to the end", 90, 10, true, 10, kSize},
    {"at the end", kSize, 1, false, 0, kSize},
    {"zero bytes at the end", kSize, 0, false, 0, kSize},
    {"past the end", 150, 1, false, 0, 150},
    {"count near 2^32", 10, 0xFFFFFFFFu, true, 90, kSize},
    {"count that wraps with the position", 96, 0xFFFFFFFEu, true, 4, kSize},
    {"position near 2^32", -1, 2, false, 0, 0xFFFFFFFFu},
};

TEST(CMFile, ReadBounds) {
  const auto source = Counting(kSize);
  for (const auto& c : kTransferCases) {
    SCOPED_TRACE(c.name);
    auto bytes = source;
    CMFile file;
    ASSERT_TRUE(file.Attach(bytes.data(), kSize));
    // Seek returns the new position as uint32, so a target of -1 comes back as 0xFFFFFFFF.
    EXPECT_EQ(file.Seek(c.seekTo, 0), static_cast<uint32_t>(c.seekTo));
    // Filled with 0xEE and 8 bytes longer than the file, so that any byte copied beyond the
    // reported count shows up.
    std::vector<uint8_t> out(kSize + 8, 0xEE);
    uint32_t got = 0xDEAD;
    EXPECT_EQ(file.Read(out.data(), c.count, &got), c.ok);
    EXPECT_EQ(file.GetPosition(), c.position);
    if (c.ok) {
      EXPECT_EQ(got, c.moved);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.moved, source.begin() + c.seekTo));
      EXPECT_EQ(out[c.moved], 0xEE) << "copied more than it reported";
    } else {
      // A failed Read copies nothing, so the first byte keeps its fill.
      EXPECT_EQ(out[0], 0xEE);
    }
  }
}

TEST(CMFile, WriteBounds) {
  // 8 bytes longer than the view, matching the memory below, so that source[i - seekTo] stays in
  // range for every index the loop checks.
  const auto source = Counting(kSize + 8);
  for (const auto& c : kTransferCases) {
    SCOPED_TRACE(c.name);
    // The view covers the first kSize bytes; the guard bytes behind it must
    // stay as they are.
    std::vector<uint8_t> memory(kSize + 8, 0);
    CMFile file;
    // Only the first kSize bytes are attached, so the last 8 zero bytes act as guards.
    ASSERT_TRUE(file.Attach(memory.data(), kSize));
    file.Seek(c.seekTo, 0);
    uint32_t put = 0xDEAD;
    EXPECT_EQ(file.Write(source.data(), c.count, &put), c.ok);
    EXPECT_EQ(file.GetPosition(), c.position);
    // On failure nothing may be written, so the written range below is empty.
    const uint32_t moved = c.ok ? c.moved : 0;
    if (c.ok) {
      EXPECT_EQ(put, c.moved);
    }
    for (size_t i = 0; i < memory.size(); ++i) {
      // A byte counts as written only when the call succeeded and the byte lies in [seekTo, seekTo
      // + moved). Every other byte, the guards included, must still be 0.
      const bool written = c.ok && i >= static_cast<uint32_t>(c.seekTo) && i < c.seekTo + moved;
      // ASSERT stops at the first wrong byte, so one bad case reports once instead of for every
      // byte.
      ASSERT_EQ(memory[i], written ? source[i - c.seekTo] : 0) << "byte " << i;
    }
  }
}

// GetBlock, unlike Read, succeeds only when the whole count fits. On success the position moves by
// the count, and on failure it stays.
TEST(CMFile, GetBlockBounds) {
  struct Case {
    const char* name;
    int32_t seekTo;
    uint32_t count;
    bool ok;
    uint32_t position;
  };
  // "one byte more": 40 + 61 passes 100 and fails. "zero bytes at the end" succeeds here, unlike
  // Read. "count that wraps": 10 + 0xFFFFFFF8 wraps to 2, which would fit, yet the call must fail.
  const Case cases[] = {
      {"whole block", 0, kSize, true, kSize},
      {"exactly to the end", 40, 60, true, kSize},
      {"one byte more", 40, 61, false, 40},
      {"zero bytes at the end", kSize, 0, true, kSize},
      {"one byte at the end", kSize, 1, false, kSize},
      {"zero bytes past the end", 150, 0, false, 150},
      {"count that wraps with the position", 10, 0xFFFFFFF8u, false, 10},
      {"count near 2^32", 0, 0xFFFFFFFFu, false, 0},
      {"position near 2^32", -1, 2, false, 0xFFFFFFFFu},
  };
  auto bytes = Counting(kSize);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CMFile file;
    ASSERT_TRUE(file.Attach(bytes.data(), kSize));
    file.Seek(c.seekTo, 0);
    uint8_t* block = file.GetBlock(c.count);
    // On a CMFile the block is a pointer into the attached memory at the position, not a copy.
    EXPECT_EQ(block, c.ok ? bytes.data() + c.seekTo : nullptr) << "a view into the memory, no copy";
    EXPECT_EQ(file.GetPosition(), c.position);
    // Also called with the null result of failed cases.
    file.ReleaseBlock(block);
    EXPECT_EQ(bytes, Counting(kSize)) << "releasing a view leaves the memory alone";
  }
}

TEST(CMFile, SeekHasNoBounds) {
  auto bytes = Counting(kSize);
  CMFile file;
  ASSERT_TRUE(file.Attach(bytes.data(), kSize));
  EXPECT_EQ(file.Seek(30, 0), 30u);
  EXPECT_EQ(file.Seek(-10, 1), 20u);
  EXPECT_EQ(file.Seek(-4, 2), kSize - 4);
  // A position past the end is accepted and returned as it is. Only the transfers that follow
  // refuse.
  EXPECT_EQ(file.Seek(1000, 0), 1000u);
  uint8_t byte = 0;
  EXPECT_FALSE(file.Read(&byte, 1, nullptr));
  EXPECT_EQ(file.GetBlock(1), nullptr);
  // 1000 - 950 = 50, and Counting makes the byte there read as 50.
  EXPECT_EQ(file.Seek(-950, 1), 50u) << "a position past the end can be brought back";
  ASSERT_TRUE(file.Read(&byte, 1, nullptr));
  EXPECT_EQ(byte, 50);
}

TEST(CMFile, WriteIntoMemoryThatCannotBeWritten) {
  // Write must fail as a whole, with the position unchanged, when any byte of its range lies in a
  // read-only page. The cases straddle page edges by 8 bytes on each side.
  const size_t page = test::Pages::PageSize();
  // Page 0 read/write, page 1 read-only, page 2 writable with a protection of
  // its own, page 3 read/write again.
  test::Pages pages(4);
  ASSERT_NE(pages.data(), nullptr);
  // Filled before the protection changes, so that the read at the end still finds 0x5A on the
  // read-only page.
  std::memset(pages.data(), 0x5A, 4 * page);
  ASSERT_TRUE(pages.MakeReadOnly(1, 1));
  // Page 2 gets a different protection from page 3, so the last case writes across two separately
  // protected regions that are both writable.
  ASSERT_TRUE(pages.MakeExecutableWritable(2, 1));

  struct Case {
    const char* name;
    size_t offset;
    uint32_t count;
    bool ok;
  };
  const Case cases[] = {
      {"a read/write page", 0, static_cast<uint32_t>(page), true},
      {"a read-only page", page + 16, 16, false},
      {"running into a read-only page", page - 8, 16, false},
      {"running out of a read-only page", 2 * page - 8, 16, false},
      {"across two writable regions", 3 * page - 8, 16, true},
  };
  const std::vector<uint8_t> source(page, 0xC3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CMFile file;
    ASSERT_TRUE(file.Attach(pages.data(), static_cast<uint32_t>(4 * page)));
    file.Seek(static_cast<int32_t>(c.offset), 0);
    uint32_t put = 0;
    EXPECT_EQ(file.Write(source.data(), c.count, &put), c.ok);
    if (c.ok) {
      EXPECT_EQ(put, c.count);
      EXPECT_EQ(file.GetPosition(), c.offset + c.count);
      // Checks the last byte of the range; the fill was 0x5A, so 0xC3 there proves the write
      // reached it.
      EXPECT_EQ(pages.data()[c.offset + c.count - 1], 0xC3);
    } else {
      EXPECT_EQ(file.GetPosition(), c.offset) << "the position stays";
    }
  }
  // Reading the read-only page works as usual.
  CMFile file;
  ASSERT_TRUE(file.Attach(pages.page(1), static_cast<uint32_t>(page)));
  uint8_t byte = 0;
  EXPECT_TRUE(file.Read(&byte, 1, nullptr));
  EXPECT_EQ(byte, 0x5A);
}

// ---- Little-endian readers -----------------------------------------------------

TEST(ReadUInt, LittleEndianWithMissingBytesAsZero) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t seekTo;
    bool wide;  // ReadUInt32, else ReadUInt16
    uint32_t expected;
    uint32_t position;
  };
  // Bytes are assembled least significant first. Bytes missing at the end read as zero, and the
  // position moves only over the bytes that were there: {AA BB CC} read as 32 bits gives
  // 0x00CCBBAA and ends at 3. A read from past the end gives 0 and leaves position 9.
  const Case cases[] = {
      {"32 bits", {0x11, 0x22, 0x33, 0x44, 0x55}, 0, true, 0x44332211u, 4},
      {"16 bits", {0x11, 0x22, 0x33}, 1, false, 0x3322u, 3},
      {"32 bits, one byte short", {0xAA, 0xBB, 0xCC}, 0, true, 0x00CCBBAAu, 3},
      {"32 bits at the end", {0xAA}, 1, true, 0u, 1},
      {"16 bits, one byte short", {0xAA, 0xBB}, 1, false, 0x00BBu, 2},
      {"past the end", {0xAA}, 9, false, 0u, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = c.bytes;
    CMFile memory;
    ASSERT_TRUE(memory.Attach(bytes.data(), static_cast<uint32_t>(bytes.size())));
    memory.Seek(c.seekTo, 0);
    EXPECT_EQ(c.wide ? ReadUInt32(memory) : ReadUInt16(memory), c.expected) << "memory file";
    EXPECT_EQ(memory.GetPosition(), c.position);

    // &c - cases is the index of the case, so each case writes into a folder of its own.
    const auto path = CaseDir(std::to_string(&c - cases)) / "bytes.bin";
    WriteFileBytes(path, c.bytes);
    CUFile disk;
    ASSERT_TRUE(disk.OpenRead(U16(path).c_str()));
    disk.Seek(c.seekTo, 0);
    EXPECT_EQ(c.wide ? ReadUInt32(disk) : ReadUInt16(disk), c.expected) << "disk file";
  }
}

// ---- CUFile --------------------------------------------------------------------

TEST(CUFile, CreateWriteReadAndSize) {
  SCOPED_TRACE(kSeedNote);
  const auto path = CaseDir() / "file.bin";
  const auto data = TestBytes(5000, kSeed, false);
  CUFile file;
  // lastError starts at 0, and the successful calls that follow leave it at 0, as the check after
  // Close confirms.
  EXPECT_EQ(file.lastError, 0u);
  ASSERT_TRUE(file.Create(U16(path).c_str())) << file.lastError;
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.GetSize(), 0u);
  EXPECT_EQ(file.GetPosition(), 0u);

  uint32_t put = 0;
  ASSERT_TRUE(file.Write(data.data(), 3000, &put));
  EXPECT_EQ(put, 3000u);
  EXPECT_EQ(file.GetPosition(), 3000u);
  EXPECT_EQ(file.GetSize(), 3000u) << "a growing write";
  EXPECT_EQ(file.GetPosition(), 3000u);

  EXPECT_EQ(file.Seek(0, 0), 0u);
  std::vector<uint8_t> back(3000);
  uint32_t got = 0;
  ASSERT_TRUE(file.Read(back.data(), 3000, &got));
  EXPECT_EQ(got, 3000u);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));

  // Grow again, read in between, then ask for the size.
  ASSERT_TRUE(file.Write(data.data() + 3000, 2000, nullptr));
  file.Seek(10, 0);
  ASSERT_TRUE(file.Read(back.data(), 10, nullptr));
  // The last write grew the file to 3000 + 2000 bytes. The read from 10 took 10 bytes, hence
  // position 20.
  EXPECT_EQ(file.GetSize(), 5000u) << "a read after a write does not hide the new length";
  EXPECT_EQ(file.GetPosition(), 20u);
  // A relative seek by 0 reports the position without moving it, showing that GetSize put the
  // position back.
  EXPECT_EQ(file.Seek(0, 1), 20u) << "GetSize returns to the position";
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(ReadFileBytes(path), data);
  EXPECT_EQ(file.lastError, 0u);

  // A file that Create made is not read-only.
  const auto perms = fs::status(path).permissions();
  EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none);
}

TEST(CUFile, CreateCutsAnExistingFile) {
  SCOPED_TRACE(kSeedNote);
  const auto path = CaseDir() / "existing.bin";
  WriteFileBytes(path, TestBytes(50, kSeed + 1, false));
  CUFile file;
  ASSERT_TRUE(file.Create(U16(path).c_str()));
  EXPECT_EQ(file.GetSize(), 0u);
  EXPECT_EQ(file.GetPosition(), 0u);
  file.Close();
  // Create truncates an existing file to 0 bytes.
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(CUFile, OpenReadPositionsAndShortReads) {
  SCOPED_TRACE(kSeedNote);
  const auto path = CaseDir() / "read.bin";
  const auto data = TestBytes(300, kSeed + 2, false);
  WriteFileBytes(path, data);
  CUFile file;
  ASSERT_TRUE(file.OpenRead(U16(path).c_str()));
  EXPECT_EQ(file.GetSize(), 300u);
  EXPECT_EQ(file.GetPosition(), 0u);
  // A seek by 0 from the end returns the size.
  EXPECT_EQ(file.Seek(0, 2), 300u);
  EXPECT_EQ(file.Seek(-10, 1), 290u);
  uint8_t buffer[16] = {};
  ASSERT_TRUE(file.Read(buffer, 10, nullptr));
  EXPECT_EQ(file.GetPosition(), 300u);
  EXPECT_EQ(buffer[9], data[299]);

  uint32_t got = 0xDEAD;
  // A read at the end fails and sets the count to 0.
  EXPECT_FALSE(file.Read(buffer, 1, &got)) << "at the end";
  EXPECT_EQ(got, 0u);
  // The end of the file is no runtime error: the number is 0, which maps to 120.
  EXPECT_EQ(file.lastError, kErrorCallNotImplemented);

  file.Seek(295, 0);
  // From 295 only 5 of 10 bytes exist. The call returns false, reports 5, and copies them into the
  // buffer, yet GetPosition still reports 295.
  EXPECT_FALSE(file.Read(buffer, 10, &got)) << "a short read fails";
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(file.GetPosition(), 295u) << "the position is not refreshed after a failure";
  EXPECT_EQ(buffer[4], data[299]);

  // Seek(-1, 0) returns 0xFFFFFFFF, and GetPosition reports the same value.
  EXPECT_EQ(file.Seek(-1, 0), 0xFFFFFFFFu) << "a seek before the start is refused";
  EXPECT_EQ(file.GetPosition(), 0xFFFFFFFFu);
}

TEST(CUFile, OpenObjectsAndClosedObjectsGive6) {
  const auto dir = CaseDir();
  const auto path = dir / "a.bin";
  WriteFileBytes(path, {1, 2, 3});
  CUFile file;
  uint8_t byte = 0;
  EXPECT_FALSE(file.Read(&byte, 1, nullptr));
  // An object that was never opened fails Read and Write with kErrorInvalidHandle.
  EXPECT_EQ(file.lastError, kErrorInvalidHandle);
  file.lastError = 0;
  EXPECT_FALSE(file.Write(&byte, 1, nullptr));
  EXPECT_EQ(file.lastError, kErrorInvalidHandle);

  ASSERT_TRUE(file.OpenRead(U16(path).c_str()));
  file.lastError = 0;
  // Opening or creating through an object that is already open fails with kErrorInvalidHandle and
  // leaves the first file open at its position.
  EXPECT_FALSE(file.OpenRead(U16(path).c_str()));
  EXPECT_EQ(file.lastError, kErrorInvalidHandle);
  file.lastError = 0;
  EXPECT_FALSE(file.Create(U16(dir / "b.bin").c_str()));
  EXPECT_EQ(file.lastError, kErrorInvalidHandle);
  EXPECT_FALSE(fs::exists(dir / "b.bin"));
  ASSERT_TRUE(file.Read(&byte, 1, nullptr)) << "the open file is still usable";
  EXPECT_EQ(byte, 1);

  file.Close();
  file.Close();  // harmless
  ASSERT_TRUE(file.OpenRead(U16(path).c_str())) << "a closed object opens again";
  EXPECT_EQ(file.GetSize(), 3u);
}

TEST(CUFile, SystemRefusalsMapToSystemCodes) {
  const auto dir = CaseDir();
  const auto existing = dir / "there.bin";
  WriteFileBytes(existing, {1, 2, 3});
  struct Case {
    const char* name;
    fs::path path;
    bool create;
    Result expected;
  };
  // Missing files and missing folders give kErrorFileNotFound, whether opening or creating.
  const Case cases[] = {
      {"missing file", dir / "missing.bin", false, kErrorFileNotFound},
      {"missing folder", dir / "no" / "file.bin", false, kErrorFileNotFound},
      {"create in a missing folder", dir / "no" / "file.bin", true, kErrorFileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CUFile file;
    EXPECT_FALSE(c.create ? file.Create(U16(c.path).c_str()) : file.OpenRead(U16(c.path).c_str()));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.lastError, c.expected);
  }

  // Writing through a file opened for reading.
  CUFile file;
  ASSERT_TRUE(file.OpenRead(U16(existing).c_str()));
  const uint8_t byte = 9;
  uint32_t put = 0xDEAD;
  EXPECT_FALSE(file.Write(&byte, 1, &put));
  // Writing through a read-only handle fails with the count set to 0. The error maps through
  // EBADF, which the MapRuntimeError table turns into 6.
  EXPECT_EQ(put, 0u);
  EXPECT_EQ(file.lastError, kErrorInvalidHandle) << "EBADF";
  EXPECT_EQ(file.GetSize(), 3u);
}

TEST(CUFile, GetBlockOnAShortFileFillsTheTailWithZeros) {
  SCOPED_TRACE(kSeedNote);
  const auto path = CaseDir() / "short.bin";
  const auto data = TestBytes(10, kSeed + 3, false);
  WriteFileBytes(path, data);
  CUFile file;
  ASSERT_TRUE(file.OpenRead(U16(path).c_str()));

  // 16 bytes asked of a 10-byte file: the block still comes back, bytes 10 to 15 are zero, and the
  // position stays 0. The later exact fit of 6 bytes from 4 moves the position to 10.
  uint8_t* block = file.GetBlock(16);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), block));
  for (int i = 10; i < 16; ++i) EXPECT_EQ(block[i], 0) << "byte " << i;
  EXPECT_EQ(file.GetPosition(), 0u) << "a short read keeps the old position";
  file.ReleaseBlock(block);

  file.Seek(4, 0);
  block = file.GetBlock(6);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(std::equal(data.begin() + 4, data.end(), block));
  EXPECT_EQ(file.GetPosition(), 10u);
  file.ReleaseBlock(block);
  // ReleaseBlock accepts a null pointer.
  file.ReleaseBlock(nullptr);
}

TEST(CUFile, TransfersLargerThanOnePiece) {
  SCOPED_TRACE(kSeedNote);
  const auto path = CaseDir() / "large.bin";
  // 9 MiB + 3 splits into 4 MiB, 4 MiB and 1 MiB + 3.
  const uint32_t size = 9u * 1024 * 1024 + 3;  // three pieces of at most 4 MiB
  const auto data = TestBytes(size, kSeed + 4, false);
  CUFile file;
  ASSERT_TRUE(file.Create(U16(path).c_str()));
  uint32_t put = 0;
  ASSERT_TRUE(file.Write(data.data(), size, &put));
  EXPECT_EQ(put, size);
  EXPECT_EQ(file.GetSize(), size);
  file.Seek(0, 0);
  BlockGuard block(file, file.GetBlock(size));
  ASSERT_TRUE(block);
  EXPECT_EQ(file.GetPosition(), size);
  EXPECT_EQ(std::memcmp(block.get(), data.data(), size), 0);
}

// Two Create calls on one path both succeed. The second truncates to 0, the first writer's next
// byte lands at its offset 4 and makes 5 bytes, and the reader's GetSize still reports 4.
TEST(CUFile, OpenFilesDenyOthersNothing) {
  const auto path = CaseDir() / "shared.bin";
  CUFile writer;
  ASSERT_TRUE(writer.Create(U16(path).c_str()));
  ASSERT_TRUE(writer.Write("abcd", 4, nullptr));

  CUFile reader;
  ASSERT_TRUE(reader.OpenRead(U16(path).c_str())) << reader.lastError;
  EXPECT_EQ(reader.GetSize(), 4u);
  CUFile second;
  ASSERT_TRUE(second.Create(U16(path).c_str()))
      << "a writer shares with a writer: " << second.lastError;
  EXPECT_EQ(second.GetSize(), 0u);
  ASSERT_TRUE(writer.Write("e", 1, nullptr)) << "the first writer goes on at its own offset";
  EXPECT_EQ(writer.GetSize(), 5u);
  EXPECT_EQ(reader.GetSize(), 4u) << "a reader keeps the length it measured";
}

TEST(CUFile, SeekFromTheStartReachesPastTwoGiB) {
  // A sparse file of 2.25 GiB: positions at and above 2^31 are reached in
  // one seek from the start, the offset read as an unsigned position.
  const auto path = test::CaseDir() / "sparse.bin";
  test::WriteFileText(path, "");
  std::error_code ec;
  // 0x90000000 bytes is 2.25 GiB. The test is skipped where the file system cannot make a file
  // that large.
  std::filesystem::resize_file(path, 0x90000000ull, ec);
  if (ec) GTEST_SKIP() << "no sparse file here: " << ec.message();
  const std::u16string name = test::U16(path);
  {
    CUFile file;
    ASSERT_TRUE(file.Create(name.c_str()));
    // 0x8FFFFFF0 is negative as int32, yet a seek from the start takes it as an unsigned position.
    // Create truncated the file, so writing 6 bytes there makes it 0x8FFFFFF6 bytes long.
    ASSERT_EQ(file.Seek(static_cast<int32_t>(0x8FFFFFF0u), 0), 0x8FFFFFF0u);
    ASSERT_TRUE(file.Write("marker", 6, nullptr));
  }
  CUFile file;
  ASSERT_TRUE(file.OpenRead(name.c_str()));
  EXPECT_EQ(file.GetSize(), 0x8FFFFFF6u);
  EXPECT_EQ(file.Seek(static_cast<int32_t>(0x8FFFFFF0u), 0), 0x8FFFFFF0u);
  char marker[6] = {};
  ASSERT_TRUE(file.Read(marker, 6, nullptr));
  EXPECT_EQ(std::string(marker, 6), "marker");
  // 0x8FFFFFF6 - 6 gives back the marker's offset.
  EXPECT_EQ(file.Seek(-6, 1), 0x8FFFFFF0u);
  file.Close();
  std::filesystem::remove(path);
}

// ---- MapRuntimeError -----------------------------------------------------------

TEST(MapRuntimeError, Table) {
  struct Case {
    const char* name;
    int number;
    Result expected;
  };
  // Each errno maps to a fixed code. EDEADLK and EISDIR share 120 with 0 and -1.
  const Case cases[] = {
      {"ENOENT", ENOENT, 2},   {"E2BIG", E2BIG, 10},          {"ENOEXEC", ENOEXEC, 11},
      {"EBADF", EBADF, 6},     {"ECHILD", ECHILD, 128},       {"EAGAIN", EAGAIN, 89},
      {"ENOMEM", ENOMEM, 8},   {"EACCES", EACCES, 5},         {"EEXIST", EEXIST, 183},
      {"EXDEV", EXDEV, 17},    {"ENODEV", ENODEV, 15},        {"ENOTDIR", ENOTDIR, 3},
      {"EINVAL", EINVAL, 87},  {"EMFILE", EMFILE, 4},         {"ENOSPC", ENOSPC, 112},
      {"EPIPE", EPIPE, 109},   {"ENOTEMPTY", ENOTEMPTY, 145}, {"EDEADLK", EDEADLK, 120},
      {"EISDIR", EISDIR, 120}, {"no error", 0, 120},          {"negative", -1, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MapRuntimeError(c.number), c.expected);
  }
}

}  // namespace
}  // namespace sfx
