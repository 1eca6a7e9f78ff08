// Cross-checks with independent implementations: xz's liblzma for the LZMA
// stream, Python's zlib module for the zlib stream. Native only.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/little_endian.h"
#include "fileobj/file_objects.h"
#include "package/package.h"
#include "package/packer.h"
#include "support/test_support.h"

namespace sfx {
namespace {

namespace fs = std::filesystem;
using test::CaseDir;
using test::ReadFileBytes;
using test::TestBytes;
using test::WriteFileBytes;

constexpr uint32_t kSeed = 1299709;
const std::string kSeedNote = "pseudo-random data from seed " + std::to_string(kSeed);

// 150000 text-like bytes followed by 40000 bytes of noise, 190000 in all.
std::vector<uint8_t> Sample() {
  // Text-like runs followed by noise: both halves of what a setup carries.
  auto data = TestBytes(150000, kSeed, true);
  const auto noise = TestBytes(40000, kSeed + 1, false);
  data.insert(data.end(), noise.begin(), noise.end());
  return data;
}

// ---- LZMA ----------------------------------------------------------------------

struct LzmaSettings {
  const char* name;
  uint32_t preset;
  int lc, lp, pb;  // -1: the preset's
};

// -1 keeps the preset's lc, lp and pb. The other rows override all three together.
const LzmaSettings kLzmaSettings[] = {
    {"preset 6", 6, -1, -1, -1},
    {"preset 1, hash chains", 1, -1, -1, -1},
    {"lc 0 lp 2 pb 0", 6, 0, 2, 0},
    {"lc 4 lp 0 pb 4", 3, 4, 0, 4},
};

// liblzma's raw LZMA1 encoder without end marker: the 5 property bytes and
// the stream, as a packer of method 2 lays them out.
std::vector<uint8_t> EncodeWithLiblzma(const std::vector<uint8_t>& data, const LzmaSettings& s) {
  lzma_options_lzma options;
  // lzma_lzma_preset returns false on success.
  EXPECT_FALSE(lzma_lzma_preset(&options, s.preset));
  if (s.lc >= 0) {
    options.lc = s.lc;
    options.lp = s.lp;
    options.pb = s.pb;
  }
  options.ext_flags = 0;  // no end marker
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

  std::vector<uint8_t> out(5);
  // The 5 property bytes, the lc/lp/pb byte and the dictionary size, are encoded from the plain
  // LZMA1 filter with the same options.
  lzma_filter plain[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  EXPECT_EQ(lzma_properties_encode(plain, out.data()), LZMA_OK);

  lzma_stream z = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&z, filters), LZMA_OK);
  // Room for the input plus half of it plus 4096 bytes, so that even the noise fits and one
  // LZMA_FINISH call reaches LZMA_STREAM_END.
  out.resize(5 + data.size() + data.size() / 2 + 4096);
  z.next_in = data.data();
  z.avail_in = data.size();
  z.next_out = out.data() + 5;
  z.avail_out = out.size() - 5;
  EXPECT_EQ(lzma_code(&z, LZMA_FINISH), LZMA_STREAM_END);
  // Trimmed to the property bytes plus what the encoder wrote.
  out.resize(5 + z.total_out);
  lzma_end(&z);
  return out;
}

// liblzma's raw LZMA1 decoder told the exact size and refusing an end
// marker: it checks that the stream ends exactly there.
bool DecodeWithLiblzma(const std::vector<uint8_t>& packed, size_t size, std::vector<uint8_t>& out,
                       std::string& why) {
  lzma_filter plain = {LZMA_FILTER_LZMA1, nullptr};
  // lzma_properties_decode allocates the options, which are released with free below.
  if (lzma_properties_decode(&plain, nullptr, packed.data(), 5) != LZMA_OK) {
    why = "properties refused";
    return false;
  }
  auto* options = static_cast<lzma_options_lzma*>(plain.options);
  options->ext_flags = 0;
  lzma_set_ext_size(*options, size);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream z = LZMA_STREAM_INIT;
  lzma_ret ret = lzma_raw_decoder(&z, filters);
  // One byte more than the expected size, so that a stream yielding extra data makes out longer
  // than the sample and the caller's comparison fails.
  out.assign(size + 1, 0);
  if (ret == LZMA_OK) {
    z.next_in = packed.data() + 5;
    z.avail_in = packed.size() - 5;
    z.next_out = out.data();
    z.avail_out = out.size();
    ret = lzma_code(&z, LZMA_FINISH);
  }
  // Compressed bytes still unread after the end mean the stream did not end where the packed data
  // ends.
  const size_t left = z.avail_in;
  out.resize(z.total_out);
  lzma_end(&z);
  free(options);
  if (ret != LZMA_STREAM_END) why = "liblzma says " + std::to_string(ret);
  // When both checks fail, the count of bytes left replaces liblzma's code as the reason.
  if (left != 0) why = std::to_string(left) + " bytes left";
  return ret == LZMA_STREAM_END && left == 0;
}

TEST(CrossCheck, LiblzmaStreamsUnpackWithOurDecoder) {
  SCOPED_TRACE(kSeedNote);
  const auto data = Sample();
  const auto n = static_cast<uint32_t>(data.size());
  for (const auto& s : kLzmaSettings) {
    SCOPED_TRACE(s.name);
    const auto packed = EncodeWithLiblzma(data, s);
    // The package built here is the magic, then the unpacked size and the packed size as 32-bit
    // values, then the raw stream with its property bytes.
    std::vector<uint8_t> package(kPackageMagicLzma, kPackageMagicLzma + kPackageMagicSize);
    AppendUInt32(package, n);
    AppendUInt32(package, static_cast<uint32_t>(packed.size()));
    package.insert(package.end(), packed.begin(), packed.end());

    CMFile file;
    ASSERT_TRUE(file.Attach(package.data(), static_cast<uint32_t>(package.size())));
    uint8_t* out = nullptr;
    uint32_t size = 0;
    // UnpackPackage allocates the output, and the test releases it with delete[].
    ASSERT_EQ(UnpackPackage(file, out, size), 0u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + size), data);
    delete[] out;

    // One byte less room: the stream is not used up.
    std::vector<uint8_t> room(n - 1);
    // With one byte less output room than the data needs, the decoder fills the buffer while
    // compressed input remains, and reports kLzmaStatusInputLeft.
    uint32_t length = n - 1;
    EXPECT_EQ(DataPackerLzma().Decompress(packed.data(), static_cast<uint32_t>(packed.size()),
                                          room.data(), &length),
              kLzmaStatusInputLeft);
  }
}

TEST(CrossCheck, OurLzmaStreamsDecodeWithLiblzma) {
  SCOPED_TRACE(kSeedNote);
  // The empty and one-byte samples test the edge cases next to the larger ones.
  const std::vector<uint8_t> samples[] = {{}, {0x42}, TestBytes(5000, kSeed, true), Sample()};
  for (const auto& sample : samples) {
    SCOPED_TRACE(std::to_string(sample.size()) + " bytes");
    std::vector<uint8_t> package;
    ASSERT_EQ(MakePackage(PackMethod::kLzma, sample.data(), static_cast<uint32_t>(sample.size()),
                          package),
              0u);
    // Dropping the package header leaves the property bytes and the stream, the layout
    // DecodeWithLiblzma expects.
    const std::vector<uint8_t> packed(package.begin() + kPackageHeaderSize, package.end());
    std::vector<uint8_t> out;
    std::string why;
    EXPECT_TRUE(DecodeWithLiblzma(packed, sample.size(), out, why)) << why;
    EXPECT_EQ(out, sample);
  }
}

// ---- zlib ----------------------------------------------------------------------

std::string Python() {
  const char* python = std::getenv("SFX_PYTHON");
  // SFX_PYTHON selects the interpreter when set and not empty, and python3 otherwise.
  return python != nullptr && *python != 0 ? python : "python3";
}

int RunPython(const std::string& script, const fs::path& a, const fs::path& b) {
  // The interpreter, script and paths are each wrapped in single quotes for the shell, so the
  // scripts use only double quotes inside.
  const std::string command =
      "'" + Python() + "' -c '" + script + "' '" + a.string() + "' '" + b.string() + "'";
  // std::system returns 0 only when the shell and the script both succeeded.
  return std::system(command.c_str());
}

TEST(CrossCheck, OurZlibStreamsInflateWithPython) {
  const auto dir = CaseDir();
  const auto data = Sample();
  std::vector<uint8_t> package;
  ASSERT_EQ(
      MakePackage(PackMethod::kZlib, data.data(), static_cast<uint32_t>(data.size()), package), 0u);
  WriteFileBytes(dir / "ours.zlib",
                 std::vector<uint8_t>(package.begin() + kPackageHeaderSize, package.end()));
  WriteFileBytes(dir / "data.bin", data);
  // zlib.decompress insists on a complete stream with a good checksum.
  ASSERT_EQ(
      RunPython(
          "import sys, zlib; "
          "open(sys.argv[2], \"wb\").write(zlib.decompress(open(sys.argv[1], \"rb\").read()))",
          dir / "ours.zlib", dir / "inflated.bin"),
      0);
  EXPECT_EQ(ReadFileBytes(dir / "inflated.bin"), data);

  // Level 9, 32 KiB window, memory level 8, default strategy: the same
  // settings give the same bytes.
  ASSERT_EQ(RunPython("import sys, zlib; c = zlib.compressobj(9, zlib.DEFLATED, 15, 8, "
                      "zlib.Z_DEFAULT_STRATEGY); d = open(sys.argv[1], \"rb\").read(); "
                      "open(sys.argv[2], \"wb\").write(c.compress(d) + c.flush())",
                      dir / "data.bin", dir / "python.zlib"),
            0);
  // Python's stream at the same settings must match ours byte for byte.
  EXPECT_EQ(ReadFileBytes(dir / "python.zlib"), ReadFileBytes(dir / "ours.zlib"));
}

TEST(CrossCheck, PythonZlibStreamsUnpackWithOurDecoder) {
  const auto dir = CaseDir();
  const auto data = Sample();
  const auto n = static_cast<uint32_t>(data.size());
  WriteFileBytes(dir / "data.bin", data);
  // Other levels and windows than ours; level 0 gives stored blocks.
  ASSERT_EQ(RunPython("import sys, zlib; d = open(sys.argv[1], \"rb\").read()\n"
                      "for level, window in ((0, 15), (1, 15), (6, 12), (9, 9)):\n"
                      "  c = zlib.compressobj(level, zlib.DEFLATED, window)\n"
                      "  open(\"%s.%d.%d\" % (sys.argv[2], level, window), "
                      "\"wb\").write(c.compress(d) + c.flush())",
                      dir / "data.bin", dir / "py"),
            0);
  for (const char* name : {"py.0.15", "py.1.15", "py.6.12", "py.9.9"}) {
    SCOPED_TRACE(name);
    const auto packed = ReadFileBytes(dir / name);
    ASSERT_FALSE(packed.empty());
    // Built the same way as the LZMA packages, with the zlib magic.
    std::vector<uint8_t> package(kPackageMagicZlib, kPackageMagicZlib + kPackageMagicSize);
    AppendUInt32(package, n);
    AppendUInt32(package, static_cast<uint32_t>(packed.size()));
    package.insert(package.end(), packed.begin(), packed.end());
    CMFile file;
    ASSERT_TRUE(file.Attach(package.data(), static_cast<uint32_t>(package.size())));
    uint8_t* out = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(UnpackPackage(file, out, size), 0u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + size), data);
    delete[] out;
  }
}

}  // namespace
}  // namespace sfx
