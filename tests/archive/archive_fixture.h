// Builds small setup files for the reader and extraction tests: an image,
// stored files, a directory given as raw chunk bytes (so that malformed
// directories can be written too), the trailer and the file's block, signed
// with the demo key of slot 1.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/package.h"
#include "archive/sfx_format.h"
#include "signature/pem_keys.h"
#include "signature/sign.h"
#include "support/test_support.h"

namespace sfx::test {

inline const DsaPrivateKey& DemoKey() {
  static DsaPrivateKey key = [] {
    DsaPrivateKey k;
    const auto path = U16(SourceDir() / "keys" / "demo" / "slot1-private.pem");
    const SignResult r = ReadDsaPrivateKey(path.c_str(), k);
    EXPECT_TRUE(r.ok()) << r.message;
    return k;
  }();
  return key;
}

inline std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::vector<uint8_t> Chunk(const char* tag, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  AppendChunk(out, tag, payload);
  return out;
}

inline std::vector<uint8_t> Chunk(const char* tag, const std::string& text) {
  return Chunk(tag, Bytes(text));
}

inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) AppendUInt32(out, w);
  return out;
}

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<uint8_t> FileChunk(const std::string& name, uint32_t offset, uint32_t length,
                                      uint32_t time) {
  return Chunk(kTagFile,
               Cat({Chunk(kTagName, name), Chunk(kTagPointer, Words({offset, length, time}))}));
}

struct ArchiveFixture {
  std::vector<uint8_t> bytes = Bytes("MZ image of the stub, not parsed by the reader");
  PackMethod directoryMethod = PackMethod::kZlib;
  SignatureKind outerBlock = SignatureKind::RawSignature;
  std::string trailerMagic = kArchiveMagic;

  // Appends stored bytes and returns their offset.
  uint32_t Add(const std::vector<uint8_t>& stored) {
    const auto offset = static_cast<uint32_t>(bytes.size());
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    return offset;
  }

  // Appends a package of `data` followed by its own raw signature block;
  // returns {offset, length of the package alone}.
  std::pair<uint32_t, uint32_t> AddPackage(const std::vector<uint8_t>& data, PackMethod method) {
    std::vector<uint8_t> package;
    EXPECT_EQ(MakePackage(method, data.data(), static_cast<uint32_t>(data.size()), package), 0u);
    std::vector<uint8_t> block;
    EXPECT_TRUE(
        SignBuffer(SignatureKind::RawSignature, &DemoKey(), package.data(), package.size(), block)
            .ok());
    const uint32_t offset = Add(package);
    Add(block);
    return {offset, static_cast<uint32_t>(package.size())};
  }

  // Finishes the file with `directory` (raw chunk bytes) and writes it.
  void Write(const std::filesystem::path& path, const std::vector<uint8_t>& directory) {
    std::vector<uint8_t> out = bytes;
    const auto directoryOffset = static_cast<uint32_t>(out.size());
    std::vector<uint8_t> package;
    EXPECT_EQ(MakePackage(directoryMethod, directory.data(),
                          static_cast<uint32_t>(directory.size()), package),
              0u);
    std::vector<uint8_t> block;
    EXPECT_TRUE(
        SignBuffer(SignatureKind::RawSignature, &DemoKey(), package.data(), package.size(), block)
            .ok());
    out.insert(out.end(), package.begin(), package.end());
    out.insert(out.end(), block.begin(), block.end());
    AppendUInt32(out, directoryOffset);
    out.insert(out.end(), trailerMagic.begin(), trailerMagic.end());
    if (outerBlock == SignatureKind::TextDigest) {
      out.push_back('\r');
      out.push_back('\n');
    }
    std::vector<uint8_t> outer;
    const SignResult r = SignBuffer(outerBlock, &DemoKey(), out.data(), out.size(), outer);
    EXPECT_TRUE(r.ok()) << r.message;
    out.insert(out.end(), outer.begin(), outer.end());
    WriteFileBytes(path, out);
  }
};

}  // namespace sfx::test
