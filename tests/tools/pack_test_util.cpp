#include "pack_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "fileobj/file_objects.h"
#include "sfxpack/host.h"
#include "signature/pem_keys.h"
#include "signature/verify.h"
#include "support/test_support.h"

namespace sfx::test {

// The private and public halves differ only in the suffix, so slot 3 gives
// keys/demo/slot3-private.pem or slot3-public.pem.
std::filesystem::path DemoKeyPath(uint32_t slot, bool privateHalf) {
  return SourceDir() / "keys" / "demo" /
         ("slot" + std::to_string(slot) + (privateHalf ? "-private.pem" : "-public.pem"));
}

const DsaPrivateKey& DemoKey(uint32_t slot) {
  // Keys are cached per slot, and std::map keeps its elements in place on insertion, so references
  // handed out earlier stay valid. A failed read is reported once and its key is cached as it
  // stands.
  static std::map<uint32_t, DsaPrivateKey> keys;
  auto found = keys.find(slot);
  if (found == keys.end()) {
    DsaPrivateKey key;
    const SignResult read = ReadDsaPrivateKey(U16(DemoKeyPath(slot, true)).c_str(), key);
    EXPECT_TRUE(read.ok()) << read.message;
    found = keys.emplace(slot, key).first;
  }
  return found->second;
}

std::filesystem::path ForeignKeyPath(bool privateHalf) {
  const char* dir = std::getenv("SFX_FOREIGN_KEY");
  // When the variable is unset, the failure is reported and the current folder is used, so a path
  // is still returned.
  EXPECT_NE(dir, nullptr) << "SFX_FOREIGN_KEY is not set";
  return std::filesystem::u8path(dir != nullptr ? dir : ".") /
         (privateHalf ? "slot0-private.pem" : "slot0-public.pem");
}

const DsaPrivateKey& ForeignKey() {
  // Read on first use; a failing read is reported once and the key is kept as read.
  static const DsaPrivateKey key = [] {
    DsaPrivateKey read;
    const SignResult result = ReadDsaPrivateKey(U16(ForeignKeyPath(true)).c_str(), read);
    EXPECT_TRUE(result.ok()) << result.message;
    return read;
  }();
  return key;
}

std::vector<uint8_t> StubImage(size_t size, uint32_t seed, bool signedImage) {
  std::vector<uint8_t> image = TestBytes(size, seed, false);
  // Images shorter than two bytes are left unmarked.
  if (image.size() >= 2) {
    image[0] = 'M';
    image[1] = 'Z';
  }
  if (signedImage) {
    std::vector<uint8_t> block;
    // The block covers the whole image and is appended behind it, so the image's own bytes stay
    // unchanged.
    const SignResult made =
        SignBuffer(SignatureKind::RawSignature, &DemoKey(1), image.data(), image.size(), block);
    EXPECT_TRUE(made.ok()) << made.message;
    image.insert(image.end(), block.begin(), block.end());
  }
  return image;
}

::testing::AssertionResult SameBytes(const std::vector<uint8_t>& actual,
                                     const std::vector<uint8_t>& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // at stops at the first differing offset or, when one vector is a prefix of the other, at the
  // shorter length.
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size()
                                       << ", first difference at offset " << at;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t length) {
  // The check is written as length > size - offset so that offset + length cannot wrap around. An
  // offset equal to the size with length zero gives an empty slice.
  if (offset > bytes.size() || length > bytes.size() - offset) {
    ADD_FAILURE() << "stretch " << offset << "+" << length << " outside " << bytes.size()
                  << " bytes";
    return {};
  }
  return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(offset),
                              bytes.begin() + static_cast<ptrdiff_t>(offset + length));
}

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
  if (at + 4 > bytes.size()) {
    ADD_FAILURE() << "no 4 bytes at " << at;
    return 0;
  }
  // The top byte is widened before the shift by 24, so the shift cannot overflow a signed int.
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
         (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> Unpacked(const std::vector<uint8_t>& package) {
  std::vector<uint8_t> copy = package;
  // An empty package still gets one byte, so data() points to storage, while the attached length
  // stays the original size of zero.
  if (copy.empty()) copy.push_back(0);
  CMFile view;
  view.Attach(copy.data(), static_cast<uint32_t>(package.size()));
  uint8_t* data = nullptr;
  uint32_t size = 0;
  const Result result = UnpackPackage(view, data, size);
  EXPECT_EQ(result, 0u) << "the package does not unpack";
  // The unpacked buffer is released with delete[] when the function returns, after the copy below.
  std::unique_ptr<uint8_t[]> owned(result == 0 ? data : nullptr);
  if (result != 0) return {};
  return std::vector<uint8_t>(data, data + size);
}

BlockCheck CheckBlock(const std::filesystem::path& dir, const std::string& name,
                      const std::vector<uint8_t>& bytes) {
  const auto path = dir / name;
  WriteFileBytes(path, bytes);
  BlockCheck check;
  uint8_t value[kSignatureValueSize] = {};
  check.found = FindSignatureBlock(U16(path).c_str(), value, check.kind, check.signedLength);
  // A text digest is checked in the mode that requires a digest, and every other kind in the mode
  // that requires a signature.
  const VerifyMode mode = check.kind == SignatureKind::TextDigest ? VerifyMode::DigestRequired
                                                                  : VerifyMode::SignatureRequired;
  check.verified = VerifyFileSignature(mode, U16(path).c_str());
  return check;
}

std::vector<std::string> ChunkTags(const std::vector<uint8_t>& stream) {
  std::vector<std::string> tags;
  size_t at = 0;
  // Each chunk is a 4-byte tag and a 4-byte little-endian length followed by that many payload
  // bytes, so a tag ABCD with length 3 moves at from 0 to 11.
  while (at + 8 <= stream.size()) {
    tags.emplace_back(stream.begin() + static_cast<ptrdiff_t>(at),
                      stream.begin() + static_cast<ptrdiff_t>(at + 4));
    at += 8 + Le32(stream, at + 4);
  }
  // When fewer than 8 bytes are left at the end, or the last length runs past the end, at differs
  // from the size.
  EXPECT_EQ(at, stream.size()) << "the chunk stream does not end at a chunk's end";
  return tags;
}

std::vector<uint8_t> ChunkPayload(const std::vector<uint8_t>& stream, const std::string& tag) {
  size_t at = 0;
  while (at + 8 <= stream.size()) {
    // Stops at the first chunk with the tag; a missing tag is a failure with an empty result.
    const uint32_t length = Le32(stream, at + 4);
    if (std::string(stream.begin() + static_cast<ptrdiff_t>(at),
                    stream.begin() + static_cast<ptrdiff_t>(at + 4)) == tag) {
      return Slice(stream, at + 8, length);
    }
    at += 8 + length;
  }
  ADD_FAILURE() << "no chunk " << tag;
  return {};
}

std::vector<std::string> FolderEntries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().u8string());
  // Sorting makes a before-and-after comparison independent of the order in which the file system
  // lists entries.
  std::sort(names.begin(), names.end());
  return names;
}

void SetWriteTime(const std::filesystem::path& path, int64_t seconds) {
  std::string why;
  EXPECT_TRUE(pack::host::SetFileTime(U16(path), seconds, why)) << why;
}

int64_t WriteTimeOf(const std::filesystem::path& path) {
  pack::host::FileStat stat;
  std::string why;
  EXPECT_TRUE(pack::host::Stat(U16(path), stat, why)) << why;
  return stat.writeTime;
}

std::string ReadText(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace sfx::test
