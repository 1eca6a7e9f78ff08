// The signing side: private keys from PEM, blocks in memory and appended to
// files, and OpenSSL as the independent check in both directions.
#include <gtest/gtest.h>

#include <cryptopp/base64.h>
#include <cryptopp/dsa.h>
#include <cryptopp/filters.h>
#include <cryptopp/queue.h>

#include <cstring>
#include <fstream>
#include <set>

#include "signature/key_table.h"
#include "signature/pem_keys.h"
#include "signature/verify.h"
#include "signature_test_util.h"
#include "support/test_support.h"

namespace sfx::test {
namespace {

constexpr uint32_t kSeed = 11;

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// ---- Keys ----------------------------------------------------------------------

TEST(PrivateKey, DemoKeysMatchTheirPublicHalvesAndTheTable) {
  for (uint32_t slot = 0; slot < kKeySlotCount; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    const DsaPrivateKey key = LoadKey(DemoKey(slot, true));
    // The public PEM read by Crypto++, independently of the table generator.
    CryptoPP::DSA::PublicKey pub;
    CryptoPP::ByteQueue der;
    const std::string pem = ReadText(DemoKey(slot, false));
    const size_t begin = pem.find('\n') + 1;
    const size_t end = pem.find("-----END");
    CryptoPP::StringSource(pem.substr(begin, end - begin), true,
                           new CryptoPP::Base64Decoder(new CryptoPP::Redirector(der)));
    pub.BERDecode(der);
    const DsaPublicKey& entry = kPublicKeyTable[slot];
    const auto same = [](const CryptoPP::Integer& value, const uint8_t* bytes, size_t size) {
      return value == CryptoPP::Integer(bytes, size) && value.ByteCount() == size;
    };
    EXPECT_TRUE(same(pub.GetGroupParameters().GetModulus(), entry.p, sizeof entry.p));
    EXPECT_TRUE(same(pub.GetGroupParameters().GetSubgroupOrder(), entry.q, sizeof entry.q));
    EXPECT_TRUE(same(pub.GetGroupParameters().GetSubgroupGenerator(), entry.g, sizeof entry.g));
    EXPECT_TRUE(same(pub.GetPublicElement(), entry.y, sizeof entry.y));
    EXPECT_EQ(FindKeySlot(key), static_cast<int>(slot));
  }
}

// A key whose g or y has a zero top byte (about one key in 128) holds that
// value one byte shorter than the table's field; it is still the same key.
TEST(PrivateKey, MatchesItsTableEntryAsNumbers) {
  const DsaPrivateKey key = LoadKey(DemoKey(1, true));
  DsaPublicKey entry = kPublicKeyTable[1];
  EXPECT_TRUE(KeyMatches(key, entry));

  DsaPublicKey zeroTop = entry;
  zeroTop.y[0] = 0;
  DsaPrivateKey shortY = key;
  shortY.y.assign(zeroTop.y + 1, zeroTop.y + sizeof zeroTop.y);
  zeroTop.g[0] = 0;
  shortY.g.assign(zeroTop.g + 1, zeroTop.g + sizeof zeroTop.g);
  EXPECT_TRUE(KeyMatches(shortY, zeroTop));

  EXPECT_FALSE(KeyMatches(key, zeroTop));      // the full-length y is another number
  EXPECT_FALSE(KeyMatches(shortY, entry));     // and so is the shorter one here
  DsaPrivateKey otherY = shortY;
  otherY.y.back() ^= 1;
  EXPECT_FALSE(KeyMatches(otherY, zeroTop));
  EXPECT_FALSE(KeyMatches(key, kPublicKeyTable[2]));
}

TEST(PrivateKey, TraditionalFormMatchesPkcs8) {
  if (!HaveOpenSsl()) GTEST_SKIP() << "OpenSSL's command line is not available to this build";
  const auto dir = CaseDir();
  const auto traditional = dir / "traditional.pem";
  ASSERT_EQ(
      RunOpenSsl("pkey -in " + Quote(DemoKey(2, true)) + " -traditional -out " + Quote(traditional),
                 dir),
      0);
  ASSERT_NE(ReadText(traditional).find("BEGIN DSA PRIVATE KEY"), std::string::npos);
  const DsaPrivateKey a = LoadKey(DemoKey(2, true));
  const DsaPrivateKey b = LoadKey(traditional);
  EXPECT_EQ(a.p, b.p);
  EXPECT_EQ(a.q, b.q);
  EXPECT_EQ(a.g, b.g);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.x, b.x);
}

// A PEM text a key parser must refuse, and the start of its message.
struct PemCase {
  const char* name;
  std::string pem;
  const char* message;
};

// The PEM file of a demo key with a character of its base64 body spoiled.
std::string DamagedPem(uint32_t slot, bool privateHalf) {
  std::string pem = ReadText(DemoKey(slot, privateHalf));
  pem[pem.find('\n') + 10] = '*';
  return pem;
}

TEST(PrivateKey, UnusableKeyFilesGiveOneLineMessages) {
  const PemCase rows[] = {
      {"public key", ReadText(DemoKey(0, false)), "'PUBLIC KEY' is not a DSA private key"},
      {"no PEM", "just text", "no PEM private key found"},
      {"encrypted",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----\n",
       "the key is encrypted"},
      {"RSA key", "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n",
       "'RSA PRIVATE KEY' is not a DSA private key"},
      {"damaged base64", DamagedPem(0, true), "not a DSA private key"},
      {"empty block", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n",
       "empty PEM block"},
  };
  for (const PemCase& row : rows) {
    SCOPED_TRACE(row.name);
    DsaPrivateKey key;
    const SignResult result = ParseDsaPrivateKey(row.pem, key);
    EXPECT_EQ(result.status, SignStatus::KeyInvalid);
    EXPECT_NE(result.message.find(row.message), std::string::npos) << result.message;
    EXPECT_EQ(result.message.find('\n'), std::string::npos);
  }

  const auto missing = CaseDir() / "missing.pem";
  DsaPrivateKey key;
  const SignResult result = ReadDsaPrivateKey(U16(missing).c_str(), key);
  EXPECT_EQ(result.status, SignStatus::KeyUnreadable);
  EXPECT_EQ(result.code, kErrorFileNotFound);
  EXPECT_EQ(result.message, "cannot read key file " + missing.u8string() + ": file not found");
}

TEST(PrivateKey, OtherSizesAreRefused) {
  if (!HaveOpenSsl()) GTEST_SKIP() << "OpenSSL's command line is not available to this build";
  const auto dir = CaseDir();
  const auto params = dir / "params.pem";
  const auto key = dir / "key.pem";
  ASSERT_EQ(RunOpenSsl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
                       "-pkeyopt dsa_paramgen_q_bits:224 -out " +
                           Quote(params),
                       dir),
            0);
  ASSERT_EQ(RunOpenSsl("genpkey -paramfile " + Quote(params) + " -out " + Quote(key), dir), 0);
  DsaPrivateKey loaded;
  const SignResult result = ReadDsaPrivateKey(U16(key).c_str(), loaded);
  EXPECT_EQ(result.status, SignStatus::KeyInvalid);
  EXPECT_NE(result.message.find("224-bit q"), std::string::npos) << result.message;
}

// A SubjectPublicKeyInfo PEM of the given values, which Crypto++ encodes
// without checking them.
std::string PublicKeyPem(const CryptoPP::Integer& p, const CryptoPP::Integer& q,
                         const CryptoPP::Integer& g, const CryptoPP::Integer& y) {
  CryptoPP::DSA::PublicKey key;
  key.Initialize(p, q, g, y);
  std::string base64;
  CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(base64));
  key.DEREncode(encoder);
  encoder.MessageEnd();
  return "-----BEGIN PUBLIC KEY-----\n" + base64 + "-----END PUBLIC KEY-----\n";
}

TEST(PublicKey, ReadsTheTablesKeysAndRefusesOthers) {
  for (uint32_t slot = 0; slot < kKeySlotCount; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    DsaPublicKey key;
    const SignResult result = ParseDsaPublicKey(ReadText(DemoKey(slot, false)), key);
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(std::memcmp(&key, &kPublicKeyTable[slot], sizeof key), 0);
  }

  const DsaPublicKey& demo = kPublicKeyTable[0];
  const CryptoPP::Integer p(demo.p, sizeof demo.p), q(demo.q, sizeof demo.q),
      g(demo.g, sizeof demo.g), y(demo.y, sizeof demo.y);
  const PemCase rows[] = {
      {"private key", ReadText(DemoKey(0, true)), "no PEM public key (\"BEGIN PUBLIC KEY\") found"},
      {"damaged base64", DamagedPem(0, false), "not a DSA public key (damaged or of another kind)"},
      {"159-bit q", PublicKeyPem(p, q >> 1, g, y), "a DSA key with a 1024-bit p and a 159-bit q"},
      {"g not below p", PublicKeyPem(p, q, p + g, y), "g or y is not below p"},
      {"y not below p", PublicKeyPem(p, q, g, p + y), "g or y is not below p"},
  };
  for (const PemCase& row : rows) {
    SCOPED_TRACE(row.name);
    DsaPublicKey key;
    const SignResult result = ParseDsaPublicKey(row.pem, key);
    EXPECT_EQ(result.status, SignStatus::KeyInvalid);
    EXPECT_EQ(result.message.rfind(row.message, 0), 0u) << result.message;
  }
}

// ---- Signing -----------------------------------------------------------------

TEST(Signing, NoncesAreDeterministicAndDifferPerDigest) {
  const DsaPrivateKey key = LoadKey(DemoKey(1, true));
  std::set<std::vector<uint8_t>> seen;
  for (int i = 0; i < 16; ++i) {
    const std::vector<uint8_t> digest(kDigestSize, static_cast<uint8_t>(0x40 + i));
    uint8_t signature[kSignatureValueSize], again[kSignatureValueSize];
    ASSERT_TRUE(SignDigest(key, digest.data(), kDigestSize, signature).ok());
    ASSERT_TRUE(SignDigest(key, digest.data(), kDigestSize, again).ok());
    EXPECT_EQ(std::memcmp(signature, again, kSignatureValueSize), 0)
        << "the same digest signs the same";
    EXPECT_EQ(VerifyDsaSignature(digest.data(), kDigestSize, signature, 1), kSuccess);
    seen.insert(std::vector<uint8_t>(signature, signature + kSignatureHalfSize));  // r
  }
  EXPECT_EQ(seen.size(), 16u) << "every digest needs its own nonce";
}

TEST(Signing, BlocksInMemory) {
  const DsaPrivateKey key = LoadKey(DemoKey(0, true));
  const std::vector<uint8_t> data = Bytes("Name=Product\r\n");
  const std::vector<uint8_t> digest = DigestOf(data, SignatureKind::TextDigest);
  struct Row {
    SignatureKind kind;
    size_t size;
    const char* open;
    const char* close;
  };
  const Row rows[] = {
      {SignatureKind::RawSignature, 48, nullptr, "KVXSignd"},
      {SignatureKind::TextSignature, 96, "KVXSignA", "KVXSignA"},
      {SignatureKind::TextDigest, 48, "KVX_MD5a", "KVX_MD5a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    std::vector<uint8_t> block;
    ASSERT_TRUE(SignBuffer(row.kind, &key, data.data(), data.size(), block).ok());
    ASSERT_EQ(block.size(), row.size);
    EXPECT_EQ(SignatureBlockSize(row.kind), row.size);
    EXPECT_EQ(std::string(block.end() - 8, block.end()), row.close);
    if (row.open == nullptr) continue;
    EXPECT_EQ(std::string(block.begin(), block.begin() + 8), row.open);
    const std::string hex(block.begin() + 8, block.end() - 8);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos)
        << "upper-case hex: " << hex;
    if (row.kind == SignatureKind::TextDigest) {
      std::string expected = Hex(digest);
      for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(hex, expected);
    }
  }
  std::vector<uint8_t> block;
  EXPECT_EQ(
      SignBuffer(SignatureKind::RawSignature, nullptr, data.data(), data.size(), block).status,
      SignStatus::KeyInvalid);
  EXPECT_EQ(
      SignBuffer(SignatureKind::TextDigest, nullptr, data.data(), 0xFFFFFFFFu - 47, block).status,
      SignStatus::TooLarge);
}

TEST(Signing, AppendToFileVerifies) {
  const DsaPrivateKey key = LoadKey(DemoKey(2, true));
  struct Row {
    SignatureKind kind;
    VerifyMode mode;
  };
  const Row rows[] = {
      {SignatureKind::RawSignature, VerifyMode::SignatureRequired},
      {SignatureKind::TextSignature, VerifyMode::SignatureRequired},
      {SignatureKind::TextDigest, VerifyMode::DigestRequired},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    const auto path = CaseDir("append") / "file.bin";
    const std::vector<uint8_t> data = TestBytes(10000, kSeed, true);
    WriteFileBytes(path, data);
    const SignResult result = AppendSignatureBlock(row.kind, &key, U16(path).c_str());
    ASSERT_TRUE(result.ok()) << result.message;
    const std::vector<uint8_t> signedFile = ReadFileBytes(path);
    ASSERT_EQ(signedFile.size(), data.size() + SignatureBlockSize(row.kind));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), signedFile.begin()));
    EXPECT_EQ(VerifyFileSignature(row.mode, U16(path).c_str()), kSuccess);
  }
  const auto missing = CaseDir("missing") / "none.bin";
  const SignResult result =
      AppendSignatureBlock(SignatureKind::RawSignature, &key, U16(missing).c_str());
  EXPECT_EQ(result.status, SignStatus::FileUnreadable);
  EXPECT_EQ(result.code, kErrorFileNotFound);
}

// ---- OpenSSL as the independent check -------------------------------------------

// Digests with leading zero bytes, all zero and all ones: e is the number
// the 16 bytes spell, on both sides.
std::vector<std::vector<uint8_t>> OracleDigests() {
  std::vector<std::vector<uint8_t>> digests;
  digests.push_back(TestBytes(kDigestSize, kSeed, false));
  std::vector<uint8_t> leadingZeros = TestBytes(kDigestSize, kSeed + 1, false);
  leadingZeros[0] = leadingZeros[1] = leadingZeros[2] = 0;
  digests.push_back(leadingZeros);
  digests.push_back(std::vector<uint8_t>(kDigestSize, 0));
  digests.push_back(std::vector<uint8_t>(kDigestSize, 0xFF));
  return digests;
}

TEST(OpenSslOracle, OpenSslVerifiesOurSignatures) {
  if (!HaveOpenSsl()) GTEST_SKIP() << "OpenSSL's command line is not available to this build";
  std::printf("digest seed %u\n", kSeed);
  const auto dir = CaseDir();
  int row = 0;
  for (uint32_t slot = 0; slot < kKeySlotCount; ++slot) {
    const DsaPrivateKey key = LoadKey(DemoKey(slot, true));
    for (const auto& digest : OracleDigests()) {
      SCOPED_TRACE("slot " + std::to_string(slot) + ", digest " + Hex(digest));
      uint8_t signature[kSignatureValueSize];
      ASSERT_TRUE(SignDigest(key, digest.data(), kDigestSize, signature).ok());
      const auto digestFile = dir / ("digest" + std::to_string(row) + ".bin");
      const auto sigFile = dir / ("sig" + std::to_string(row) + ".der");
      ++row;
      WriteFileBytes(digestFile, digest);
      WriteFileBytes(sigFile, DerSignature(signature));
      EXPECT_EQ(RunOpenSsl("pkeyutl -verify -pubin -inkey " + Quote(DemoKey(slot, false)) +
                               " -pkeyopt digest:md5 -in " + Quote(digestFile) + " -sigfile " +
                               Quote(sigFile),
                           dir),
                0)
          << ReadText(dir / "openssl.log");
      // And OpenSSL refuses it under another slot's key.
      EXPECT_NE(
          RunOpenSsl(
              "pkeyutl -verify -pubin -inkey " + Quote(DemoKey((slot + 1) % kKeySlotCount, false)) +
                  " -pkeyopt digest:md5 -in " + Quote(digestFile) + " -sigfile " + Quote(sigFile),
              dir),
          0);
    }
  }
}

TEST(OpenSslOracle, WeVerifyOpenSslSignatures) {
  if (!HaveOpenSsl()) GTEST_SKIP() << "OpenSSL's command line is not available to this build";
  const auto dir = CaseDir();
  int row = 0;
  for (uint32_t slot = 0; slot < kKeySlotCount; ++slot) {
    for (const auto& digest : OracleDigests()) {
      SCOPED_TRACE("slot " + std::to_string(slot) + ", digest " + Hex(digest));
      const auto digestFile = dir / ("digest" + std::to_string(row) + ".bin");
      const auto sigFile = dir / ("sig" + std::to_string(row) + ".der");
      ++row;
      WriteFileBytes(digestFile, digest);
      ASSERT_EQ(RunOpenSsl("pkeyutl -sign -inkey " + Quote(DemoKey(slot, true)) +
                               " -pkeyopt digest:md5 -in " + Quote(digestFile) + " -out " +
                               Quote(sigFile),
                           dir),
                0)
          << ReadText(dir / "openssl.log");
      uint8_t signature[kSignatureValueSize];
      ASSERT_TRUE(FromDerSignature(ReadFileBytes(sigFile), signature));
      for (uint32_t check = 0; check < kKeySlotCount; ++check) {
        EXPECT_EQ(VerifyDsaSignature(digest.data(), kDigestSize, signature, check),
                  check == slot ? kSuccess : ERROR_SFX_SIGNATURE)
            << "checked with slot " << check;
      }
    }
  }
}

TEST(OpenSslOracle, FileSignedByOpenSslPasses) {
  // A raw block made from OpenSSL's own MD5 and signature, and a text digest
  // block from OpenSSL's MD5 of the printable bytes.
  if (!HaveOpenSsl()) GTEST_SKIP() << "OpenSSL's command line is not available to this build";
  const auto dir = CaseDir();
  const std::vector<uint8_t> data = TestBytes(70000, kSeed, true);
  const auto dataFile = dir / "data.bin";
  WriteFileBytes(dataFile, data);
  const auto digestFile = dir / "digest.bin";
  ASSERT_EQ(RunOpenSsl("dgst -md5 -binary -out " + Quote(digestFile) + " " + Quote(dataFile), dir),
            0);
  const auto sigFile = dir / "sig.der";
  ASSERT_EQ(
      RunOpenSsl("pkeyutl -sign -inkey " + Quote(DemoKey(0, true)) + " -pkeyopt digest:md5 -in " +
                     Quote(digestFile) + " -out " + Quote(sigFile),
                 dir),
      0);
  std::vector<uint8_t> value(kSignatureValueSize);
  ASSERT_TRUE(FromDerSignature(ReadFileBytes(sigFile), value.data()));
  std::vector<uint8_t> file = data;
  Append(file, RawBlock(value));
  const auto signedFile = dir / "signed.bin";
  WriteFileBytes(signedFile, file);
  EXPECT_EQ(VerifyFileSignature(VerifyMode::SignatureRequired, U16(signedFile).c_str()), kSuccess);

  std::vector<uint8_t> printable;
  for (uint8_t b : data) {
    if (b >= 0x20 && b <= 0x7F) printable.push_back(b);
  }
  const auto printableFile = dir / "printable.bin";
  WriteFileBytes(printableFile, printable);
  ASSERT_EQ(
      RunOpenSsl("dgst -md5 -binary -out " + Quote(digestFile) + " " + Quote(printableFile), dir),
      0);
  std::vector<uint8_t> textFile = data;
  Append(textFile, TextDigestBlock(ReadFileBytes(digestFile), false));
  const auto textPath = dir / "text.bin";
  WriteFileBytes(textPath, textFile);
  EXPECT_EQ(VerifyFileSignature(VerifyMode::DigestRequired, U16(textPath).c_str()), kSuccess);
}

}  // namespace
}  // namespace sfx::test
