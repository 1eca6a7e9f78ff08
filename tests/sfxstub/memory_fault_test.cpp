// The real stub under Wine running out of memory in the middle of a run: a
// properly signed setup whose directory lists so many stored files (each an
// empty "FILE" chunk, eight bytes in the directory) that the reader's list of
// them cannot grow inside a 32-bit process. The run ends with 8 and the box
// of the step that was running, like any other failure; it does not crash,
// starts nothing and leaves nothing in TEMP.
#include <gtest/gtest.h>
#include <zlib.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/sfx_archive.h"
#include "archive/sfx_format.h"
#include "archive/sfx_trailer.h"
#include "common/little_endian.h"
#include "common/u16.h"
#include "package/package.h"
#include "sfxpack/setup_builder.h"
#include "signature/sign.h"
#include "signature/signature_block.h"
#include "support/demo_key.h"
#include "support/test_support.h"
#include "support/win_process.h"

namespace sfx {
namespace {

using namespace test;

std::filesystem::path Built(const std::filesystem::path& relative) {
  return BinaryDir() / relative;
}

// A zlib package of `head` followed by `count` copies of `unit`, packed as a
// stream so that the unpacked directory is never held here.
std::vector<uint8_t> RepeatedPackage(const std::vector<uint8_t>& head,
                                     const std::vector<uint8_t>& unit, uint32_t count) {
  constexpr uint32_t kUnitsPerPiece = 1 << 16;
  std::vector<uint8_t> piece;
  for (uint32_t i = 0; i < kUnitsPerPiece; ++i) piece.insert(piece.end(), unit.begin(), unit.end());
  std::vector<uint8_t> packed(1 << 16);
  z_stream stream = {};
  EXPECT_EQ(deflateInit(&stream, Z_BEST_COMPRESSION), Z_OK);
  size_t used = 0;
  auto feed = [&](const uint8_t* data, size_t size, int flush) {
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    int status = Z_OK;
    do {
      if (packed.size() - used < 4096) packed.resize(packed.size() * 2);
      stream.next_out = packed.data() + used;
      stream.avail_out = static_cast<uInt>(packed.size() - used);
      status = deflate(&stream, flush);
      used = packed.size() - stream.avail_out;
    } while (stream.avail_in > 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  };
  feed(head.data(), head.size(), Z_NO_FLUSH);
  for (uint32_t left = count; left > 0;) {
    const uint32_t units = std::min(left, kUnitsPerPiece);
    feed(piece.data(), size_t{units} * unit.size(), Z_NO_FLUSH);
    left -= units;
  }
  feed(nullptr, 0, Z_FINISH);
  const uint64_t unpacked = stream.total_in;
  deflateEnd(&stream);
  packed.resize(used);

  std::vector<uint8_t> package(kPackageHeaderSize + packed.size());
  std::memcpy(package.data(), kPackageMagicZlib, kPackageMagicSize);
  PutUInt32(package.data() + kPackageMagicSize, static_cast<uint32_t>(unpacked));
  PutUInt32(package.data() + kPackageMagicSize + 4, static_cast<uint32_t>(packed.size()));
  std::memcpy(package.data() + kPackageHeaderSize, packed.data(), packed.size());
  return package;
}

TEST(MemoryFault, AFileListTooLongForTheProcessEndsTheRunWith8AndItsBox) {
  const std::filesystem::path dir = CaseDir();
  const std::filesystem::path base = dir / "base.exe";
  const std::filesystem::path setup = dir / "setup.exe";
  const std::filesystem::path temp = dir / "temp";
  const std::filesystem::path log = dir / "setup.log";
  std::filesystem::create_directories(temp);

  // A real setup first, for the stub, the main program's package and where
  // its directory starts.
  pack::BuildInputs inputs;
  inputs.stubPath = U16(Built("src/sfxstub/sfxstub.exe"));
  inputs.mainProgramPath = U16(Built("demo/demo_setup.exe"));
  inputs.key = &DemoKey();
  inputs.sourceDateEpoch = 1700000000;
  const pack::PackResult built = pack::BuildSetup(inputs, U16(base));
  ASSERT_TRUE(built.ok()) << built.message;
  uint32_t directoryOffset = 0;
  std::vector<uint8_t> pointer;
  {
    CSfxArchive archive;
    ASSERT_EQ(archive.Open(U16(base).c_str()), 0);
    AppendUInt32(pointer, archive.directory.mainProgramOffset);
    AppendUInt32(pointer, archive.directory.mainProgramLength);
    SignatureBlock block;
    ASSERT_EQ(FindSignatureBlock(archive.moduleFile, block), 0);
    ArchiveTrailer trailer;
    ASSERT_EQ(ReadArchiveTrailer(archive.moduleFile, block, trailer), TrailerFault::kNone);
    directoryOffset = trailer.directoryOffset;
  }

  // The same setup with a directory of 2^25 + 2^20 empty "FILE" chunks
  // (280 MB unpacked, well within reach): each becomes a list entry of 40
  // bytes, and a list that doubles as it grows then needs more room in one
  // piece than a 32-bit process has, large-address-aware or not.
  constexpr uint32_t kEntries = (1u << 25) + (1u << 20);
  const std::vector<uint8_t> emptyFile = {'F', 'I', 'L', 'E', 0, 0, 0, 0};
  std::vector<uint8_t> head;
  AppendChunk(head, kTagMode,
              std::vector<uint8_t>(kArchiveMode, kArchiveMode + sizeof(kArchiveMode) - 1));
  AppendChunk(head, kTagMainProgram, pointer);
  head.insert(head.end(), kTagList, kTagList + 4);
  AppendUInt32(head, kEntries * static_cast<uint32_t>(emptyFile.size()));
  const std::vector<uint8_t> package = RepeatedPackage(head, emptyFile, kEntries);

  std::vector<uint8_t> bytes = ReadFileBytes(base);
  bytes.resize(directoryOffset);
  bytes.insert(bytes.end(), package.begin(), package.end());
  AppendUInt32(bytes, directoryOffset);
  bytes.insert(bytes.end(), kArchiveMagic, kArchiveMagic + kArchiveMagicSize);
  std::vector<uint8_t> signature;
  const SignResult signedRange =
      SignBuffer(SignatureKind::RawSignature, &DemoKey(), bytes.data(), bytes.size(), signature);
  ASSERT_TRUE(signedRange.ok()) << signedRange.message;
  bytes.insert(bytes.end(), signature.begin(), signature.end());
  WriteFileBytes(setup, bytes);

  const auto run =
      RunProgram(U16(setup), u"",
                 {{u"TEMP", U16(temp)}, {u"TMP", U16(temp)}, {u"SFX_DEMO_LOG", U16(log)}}, 180000);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 8u);  // ERROR_NOT_ENOUGH_MEMORY
  ASSERT_EQ(run.boxes.size(), 1u);
  const std::string text = ToUtf8(run.boxes[0].text);
  EXPECT_NE(text.find("An error 8 (00000008) has occured."), std::string::npos) << text;
  EXPECT_NE(text.find("\nopening the self-extract archive"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(log)) << "a setup program was started";
  EXPECT_TRUE(std::filesystem::is_empty(temp)) << "the working directory was left";
}

}  // namespace
}  // namespace sfx
