// Helpers shared by the packaging tool's tests: demo keys, stand-in stubs,
// inputs on disk, and looks into built setup files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package/package.h"
#include "sfxpack/setup_builder.h"
#include "signature/sign.h"
#include "signature/signature_block.h"

namespace sfx::test {

// keys/demo/slot<N>-private.pem or -public.pem in the source tree.
std::filesystem::path DemoKeyPath(uint32_t slot, bool privateHalf);
// The demo private key of a slot, read once.
const DsaPrivateKey& DemoKey(uint32_t slot);

// A key pair in none of the build's key slots, made by the build
// (SFX_FOREIGN_KEY names its folder).
std::filesystem::path ForeignKeyPath(bool privateHalf);
const DsaPrivateKey& ForeignKey();

// A file standing in for the stub's image (the reader never parses it):
// "MZ" and pseudo-random bytes; with `signedImage` it already ends with a
// raw signature block made with slot 1's key.
std::vector<uint8_t> StubImage(size_t size, uint32_t seed, bool signedImage);

// Compares bytes and, when they differ, says where (without printing them).
::testing::AssertionResult SameBytes(const std::vector<uint8_t>& actual,
                                     const std::vector<uint8_t>& expected);

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t length);
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at);
std::vector<uint8_t> Bytes(const std::string& text);

// The unpacked contents of the package at the start of `package`; a
// failure to unpack is a test failure.
std::vector<uint8_t> Unpacked(const std::vector<uint8_t>& package);

// Writes `bytes` as <dir>/<name> and checks it as the stub checks a file:
// the kind of the block found, and VerifyFileSignature's result for the
// mode that kind needs.
struct BlockCheck {
  Result found = 0;
  SignatureKind kind = SignatureKind::RawSignature;
  uint32_t signedLength = 0;
  Result verified = 0;
};
BlockCheck CheckBlock(const std::filesystem::path& dir, const std::string& name,
                      const std::vector<uint8_t>& bytes);

// The tags of a chunk stream, in order.
std::vector<std::string> ChunkTags(const std::vector<uint8_t>& stream);
// The payload of the first chunk with `tag`.
std::vector<uint8_t> ChunkPayload(const std::vector<uint8_t>& stream, const std::string& tag);

// Names of the entries of a folder, sorted.
std::vector<std::string> FolderEntries(const std::filesystem::path& dir);

// Sets a file's last-write time (seconds since 1970 UTC); a failure is a
// test failure.
void SetWriteTime(const std::filesystem::path& path, int64_t seconds);
int64_t WriteTimeOf(const std::filesystem::path& path);

std::string ReadText(const std::filesystem::path& path);

}  // namespace sfx::test
