// Verification: digests of the signed range, DSA over the key table, and
// the whole check of a file against its block.
#include <gtest/gtest.h>

#include <cryptopp/integer.h>

#include <cstring>

#include "signature/key_table.h"
#include "signature/verify.h"
#include "signature_test_util.h"
#include "support/test_support.h"

namespace sfx::test {
namespace {

constexpr uint32_t kSeed = 7;

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes(hex.size() / 2);
  DecodeHexPairs(reinterpret_cast<const uint8_t*>(hex.data()), static_cast<uint32_t>(bytes.size()),
                 bytes.data());
  return bytes;
}

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

Result VerifyBytes(const std::vector<uint8_t>& file, VerifyMode mode, const std::string& tag = "") {
  const auto path = CaseDir(tag) / "signed.bin";
  WriteFileBytes(path, file);
  return VerifyFileSignature(mode, U16(path).c_str());
}

// ---- Digests -----------------------------------------------------------------

TEST(DigestPrintable, KnownDigestsAndDroppedBytes) {
  struct Row {
    const char* name;
    std::string data;
    const char* md5;
  };
  const Row rows[] = {
      // RFC 1321's test suite.
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      // Everything outside 0x20 .. 0x7F is dropped.
      {"only dropped bytes", std::string("\t\r\n\x00\x1f\x80\xff", 7),
       "d41d8cd98f00b204e9800998ecf8427e"},
      {"line ends, tabs and high bytes",
       std::string("a\r\n\tb\x80\xff"
                   "c",
                   8),
       "900150983cd24fb0d6963f7d28e17f72"},
      {"0x20 and 0x7F stay", std::string(" \x7f", 2), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint8_t digest[kDigestSize];
    ASSERT_EQ(DigestPrintable(static_cast<uint32_t>(row.data.size()), digest,
                              reinterpret_cast<const uint8_t*>(row.data.data())),
              kSuccess);
    const std::vector<uint8_t> got(digest, digest + kDigestSize);
    if (*row.md5 != 0) {
      EXPECT_EQ(Hex(got), row.md5);
    } else {
      EXPECT_NE(Hex(got), "d41d8cd98f00b204e9800998ecf8427e");
    }
  }
  // Longer than the internal gathering buffer, with dropped bytes spread out.
  std::vector<uint8_t> mixed = TestBytes(20000, kSeed, true);
  std::vector<uint8_t> kept;
  for (uint8_t b : mixed) {
    if (b >= 0x20 && b <= 0x7F) kept.push_back(b);
  }
  uint8_t digest[kDigestSize];
  ASSERT_EQ(DigestPrintable(static_cast<uint32_t>(mixed.size()), digest, mixed.data()), kSuccess);
  EXPECT_EQ(std::vector<uint8_t>(digest, digest + kDigestSize),
            DigestOf(kept, SignatureKind::RawSignature));
}

TEST(DigestFilePrefix, LengthsAndRanges) {
  // Longer than two of the 1 MiB pieces the file is read in.
  const std::vector<uint8_t> data = TestBytes(2 * 1024 * 1024 + 5000, kSeed, false);
  const auto path = CaseDir() / "data.bin";
  WriteFileBytes(path, data);
  const int32_t size = static_cast<int32_t>(data.size());
  const auto prefix = [&](size_t n) {
    return DigestOf(std::vector<uint8_t>(data.begin(), data.begin() + n),
                    SignatureKind::RawSignature);
  };
  struct Row {
    const char* name;
    int32_t length;
    Result result;
    size_t covered;
  };
  const Row rows[] = {
      {"0: whole file", 0, kSuccess, data.size()},
      {"file size", size, kSuccess, data.size()},
      {"1 byte", 1, kSuccess, 1},
      {"2048 bytes", 2048, kSuccess, 2048},
      {"one piece", 1024 * 1024, kSuccess, 1024 * 1024},
      {"one piece and a byte", 1024 * 1024 + 1, kSuccess, 1024 * 1024 + 1},
      {"two pieces", 2 * 1024 * 1024, kSuccess, 2 * 1024 * 1024},
      {"-1: all but the last byte", -1, kSuccess, data.size() - 1},
      {"-size: nothing", -size, kSuccess, 0},
      {"size + 1", size + 1, ERROR_SFX_DATA, 0},
      {"-(size + 1)", -(size + 1), ERROR_SFX_DATA, 0},
      {"most negative", INT32_MIN, ERROR_SFX_DATA, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint8_t digest[kDigestSize];
    std::memset(digest, 0xEE, sizeof digest);
    ASSERT_EQ(DigestFilePrefix(U16(path).c_str(), digest, row.length), row.result);
    const std::vector<uint8_t> got(digest, digest + kDigestSize);
    EXPECT_EQ(got,
              row.result == kSuccess ? prefix(row.covered) : std::vector<uint8_t>(kDigestSize, 0));
  }

  // A fixed vector through the file path, independent of the MD5 above.
  const auto fox = CaseDir("fox") / "fox.txt";
  WriteFileText(fox, "The quick brown fox jumps over the lazy dog");
  uint8_t digest[kDigestSize];
  ASSERT_EQ(DigestFilePrefix(U16(fox).c_str(), digest, 0), kSuccess);
  EXPECT_EQ(Hex(std::vector<uint8_t>(digest, digest + kDigestSize)),
            "9e107d9d372bb6826bd81d3542a419d6");

  EXPECT_EQ(DigestFilePrefix(U16(CaseDir("missing") / "none.bin").c_str(), digest, 0),
            kErrorFileNotFound);
}

TEST(DigestFilePrefix, ShortReadFails) {
  // A sysfs file claims 4096 bytes but delivers only a few: the digest of a
  // range that cannot be read whole must not come out as a success.
  const std::filesystem::path shortFile = "/sys/devices/system/cpu/online";
  std::error_code ec;
  if (!std::filesystem::exists(shortFile, ec))
    GTEST_SKIP() << "no sysfs file that reports more bytes than it delivers";
  uint8_t digest[kDigestSize];
  EXPECT_EQ(DigestFilePrefix(U16(shortFile).c_str(), digest, 100), ERROR_SFX_DATA);
  EXPECT_EQ(DigestFilePrefix(U16(shortFile).c_str(), digest, 0), ERROR_SFX_DATA);
}

// ---- DSA -------------------------------------------------------------------

class DsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (uint32_t slot = 0; slot < kKeySlotCount; ++slot)
      keys_[slot] = LoadKey(DemoKey(slot, true));
  }
  static DsaPrivateKey keys_[kKeySlotCount];
};
DsaPrivateKey DsaTest::keys_[kKeySlotCount];

TEST_F(DsaTest, KeyTableHoldsTheDemoKeys) {
  for (uint32_t slot = 0; slot < kKeySlotCount; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    EXPECT_EQ(FindKeySlot(keys_[slot]), static_cast<int>(slot));
  }
}

TEST_F(DsaTest, EachSlotVerifiesItsOwnSignaturesOnly) {
  const std::vector<uint8_t> digest =
      FromHex("00000102030405060708090a0b0c0d0e");  // leading zero bytes
  for (uint32_t signer = 0; signer < kKeySlotCount; ++signer) {
    uint8_t signature[kSignatureValueSize];
    ASSERT_TRUE(SignDigest(keys_[signer], digest.data(), kDigestSize, signature).ok());
    for (uint32_t slot = 0; slot < kKeySlotCount; ++slot) {
      SCOPED_TRACE("signed by " + std::to_string(signer) + ", checked with " +
                   std::to_string(slot));
      EXPECT_EQ(VerifyDsaSignature(digest.data(), kDigestSize, signature, slot),
                signer == slot ? kSuccess : ERROR_SFX_SIGNATURE);
    }
    EXPECT_EQ(VerifyDsaSignature(digest.data(), kDigestSize, signature, kKeySlotCount),
              ERROR_SFX_SIGNATURE);
  }
}

TEST_F(DsaTest, OutOfRangeSignatureValuesAreRefused) {
  const std::vector<uint8_t> digest = FromHex("d41d8cd98f00b204e9800998ecf8427e");
  uint8_t good[kSignatureValueSize];
  ASSERT_TRUE(SignDigest(keys_[1], digest.data(), kDigestSize, good).ok());
  ASSERT_EQ(VerifyDsaSignature(digest.data(), kDigestSize, good, 1), kSuccess);

  using CryptoPP::Integer;
  const Integer q(kPublicKeyTable[1].q, kDsaOrderSize);
  const struct {
    const char* name;
    Integer value;
  } values[] = {
      {"0", Integer::Zero()},
      {"q", q},
      {"q+1", q + Integer::One()},
      {"2^160-1", Integer::Power2(160) - Integer::One()},
  };
  for (const auto& v : values) {
    for (int half = 0; half < 2; ++half) {
      SCOPED_TRACE(std::string(half == 0 ? "r = " : "s = ") + v.name);
      uint8_t bad[kSignatureValueSize];
      std::memcpy(bad, good, sizeof bad);
      v.value.Encode(bad + half * kSignatureHalfSize, kSignatureHalfSize);
      EXPECT_EQ(VerifyDsaSignature(digest.data(), kDigestSize, bad, 1), ERROR_SFX_SIGNATURE);
    }
  }
}

TEST_F(DsaTest, DigestIsReadAsAnIntegerNotPadded) {
  // e is the 16 bytes as one number: a signature over 00..01 (e = 1) also
  // holds for the one-byte digest 01, and not for 01 00..00.
  std::vector<uint8_t> one(kDigestSize, 0);
  one.back() = 1;
  uint8_t signature[kSignatureValueSize];
  ASSERT_TRUE(SignDigest(keys_[0], one.data(), kDigestSize, signature).ok());
  const uint8_t shortOne[1] = {1};
  EXPECT_EQ(VerifyDsaSignature(shortOne, 1, signature, 0), kSuccess);
  std::vector<uint8_t> shifted(kDigestSize, 0);
  shifted.front() = 1;
  EXPECT_EQ(VerifyDsaSignature(shifted.data(), kDigestSize, signature, 0), ERROR_SFX_SIGNATURE);
}

// ---- Whole-file check ---------------------------------------------------------

TEST_F(DsaTest, SlotOrdersAndModes) {
  using K = SignatureKind;
  using M = VerifyMode;
  const std::vector<uint8_t> data = TestBytes(3000, kSeed, true);
  struct Row {
    const char* name;
    K kind;
    int slot;  // -1: a text digest, no key
    M mode;
    Result result;
  };
  const Row rows[] = {
      {"raw, slot 1", K::RawSignature, 1, M::SignatureRequired, kSuccess},
      {"raw, slot 0 after 1 refuses", K::RawSignature, 0, M::SignatureRequired, kSuccess},
      {"raw, slot 2 after 1 and 0 refuse", K::RawSignature, 2, M::SignatureRequired, kSuccess},
      {"raw, slot 3 is never tried", K::RawSignature, 3, M::SignatureRequired, ERROR_SFX_SIGNATURE},
      {"text, slot 0", K::TextSignature, 0, M::SignatureRequired, kSuccess},
      {"text, slot 1", K::TextSignature, 1, M::SignatureRequired, kSuccess},
      {"text, slot 2", K::TextSignature, 2, M::SignatureRequired, kSuccess},
      {"text, slot 3", K::TextSignature, 3, M::SignatureRequired, kSuccess},
      {"digest", K::TextDigest, -1, M::DigestRequired, kSuccess},
      {"raw under DigestRequired", K::RawSignature, 1, M::DigestRequired, ERROR_SFX_SIGNATURE},
      {"text under DigestRequired", K::TextSignature, 1, M::DigestRequired, ERROR_SFX_SIGNATURE},
      {"digest under SignatureRequired", K::TextDigest, -1, M::SignatureRequired,
       ERROR_SFX_SIGNATURE},
      {"unknown mode", K::RawSignature, 1, static_cast<M>(0), ERROR_SFX_SIGNATURE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> file =
        WithBlock(data, row.kind, row.slot < 0 ? nullptr : &keys_[row.slot]);
    EXPECT_EQ(VerifyBytes(file, row.mode, "modes"), row.result);
  }
  EXPECT_EQ(VerifyFileSignature(M::SignatureRequired, U16(CaseDir("missing") / "none").c_str()),
            kErrorFileNotFound);
  EXPECT_EQ(VerifyBytes(data, M::SignatureRequired, "unsigned"), ERROR_SFX_SIGNATURE);
}

TEST_F(DsaTest, EveryByteFlipOfARawSignedFileIsRefused) {
  const std::vector<uint8_t> file =
      WithBlock(TestBytes(80, kSeed, false), SignatureKind::RawSignature, &keys_[1]);
  ASSERT_EQ(VerifyBytes(file, VerifyMode::SignatureRequired, "good"), kSuccess);
  const auto path = CaseDir("flips") / "flipped.bin";
  for (size_t at = 0; at < file.size(); ++at) {
    for (uint8_t mask : {0x01, 0x80}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(mask));
      std::vector<uint8_t> flipped = file;
      flipped[at] ^= mask;
      WriteFileBytes(path, flipped);
      EXPECT_NE(VerifyFileSignature(VerifyMode::SignatureRequired, U16(path).c_str()), kSuccess);
    }
  }
}

TEST_F(DsaTest, ChangedPrintableByteBreaksTextBlocks) {
  const std::string text = "[Setup]\r\nName=Product\r\nPath=C:\\Program Files\\Product\r\n";
  for (SignatureKind kind : {SignatureKind::TextSignature, SignatureKind::TextDigest}) {
    const VerifyMode mode = kind == SignatureKind::TextDigest ? VerifyMode::DigestRequired
                                                              : VerifyMode::SignatureRequired;
    const std::vector<uint8_t> file = WithBlock(Bytes(text), kind, &keys_[3]);
    ASSERT_EQ(VerifyBytes(file, mode, "good"), kSuccess);
    for (size_t at = 0; at < text.size(); ++at) {
      if (text[at] < 0x20) continue;
      SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + ", byte " +
                   std::to_string(at));
      std::vector<uint8_t> changed = file;
      changed[at] = text[at] == 'x' ? 'y' : 'x';
      EXPECT_EQ(VerifyBytes(changed, mode, "changed"), ERROR_SFX_SIGNATURE);
    }
  }
}

TEST_F(DsaTest, TextBlocksIgnoreLineEndsTabsAndHighBytes) {
  const std::string original = "line one\r\n\tline two\r\nlaut \xc3\xa4\r\n";
  const std::string variants[] = {
      "line one\n\tline two\nlaut \xc3\xa4\n",
      "line one\nline two\nlaut \n",
      "line one\r\n\t\t\tline two\r\n\x80\x81laut \xff\r\n",
  };
  for (SignatureKind kind : {SignatureKind::TextSignature, SignatureKind::TextDigest}) {
    const VerifyMode mode = kind == SignatureKind::TextDigest ? VerifyMode::DigestRequired
                                                              : VerifyMode::SignatureRequired;
    std::vector<uint8_t> block;
    ASSERT_TRUE(SignBuffer(kind, &keys_[1], reinterpret_cast<const uint8_t*>(original.data()),
                           original.size(), block)
                    .ok());
    for (const std::string& variant : variants) {
      SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + ": " + variant);
      std::vector<uint8_t> file = Bytes(variant);
      Append(file, block);
      Append(file, std::string("\r\n"));  // line ends behind the block are not covered
      EXPECT_EQ(VerifyBytes(file, mode, "variant"), kSuccess);
    }
  }
}

TEST_F(DsaTest, BytesBehindTheBlockAreNotCovered) {
  // A raw block in front of a certificate table: the table may change freely.
  // The header's entry lies inside the signed range, so it is set first.
  std::vector<uint8_t> file = PeHeader({});
  Append(file, TestBytes(500, kSeed, true));
  SetCertificateEntry(file, {}, static_cast<uint32_t>(file.size() + kRawSignatureBlockSize + 5));
  file = WithBlock(file, SignatureKind::RawSignature, &keys_[2]);
  file.resize(file.size() + 5, 0);
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("table seed " + std::to_string(seed));
    std::vector<uint8_t> withTable = file;
    std::vector<uint8_t> table = TestBytes(64 + seed, seed, false);
    table[0] = 0x40;
    Append(withTable, table);
    EXPECT_EQ(VerifyBytes(withTable, VerifyMode::SignatureRequired, "table"), kSuccess);
  }
}

TEST_F(DsaTest, SignedLengthZero) {
  // A raw block at offset 0: the digest covers the whole file, block
  // included, so a block signing the empty range does not pass.
  const std::vector<uint8_t> rawOnly = WithBlock({}, SignatureKind::RawSignature, &keys_[1]);
  EXPECT_EQ(VerifyBytes(rawOnly, VerifyMode::SignatureRequired, "raw"), ERROR_SFX_SIGNATURE);
  // Text blocks cover exactly the bytes in front of them: nothing.
  const std::vector<uint8_t> digestOnly = WithBlock({}, SignatureKind::TextDigest, nullptr);
  EXPECT_EQ(VerifyBytes(digestOnly, VerifyMode::DigestRequired, "digest"), kSuccess);
  const std::vector<uint8_t> textOnly = WithBlock({}, SignatureKind::TextSignature, &keys_[0]);
  EXPECT_EQ(VerifyBytes(textOnly, VerifyMode::SignatureRequired, "text"), kSuccess);
}

}  // namespace
}  // namespace sfx::test
