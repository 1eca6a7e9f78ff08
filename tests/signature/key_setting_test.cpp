// The key table as a build setting. This program is linked with a key table
// made at build time from four other key pairs (SFX_OTHER_KEYS), as a build
// with SFX_PUBLIC_KEYS pointing at them would be; it also runs the table
// generator on keys that do not fit (native only).
#include <gtest/gtest.h>

#include <cryptopp/base64.h>
#include <cryptopp/dsa.h>
#include <cryptopp/filters.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include <cstdlib>
#include <fstream>

#include "signature/key_table.h"
#include "signature/verify.h"
#include "signature_test_util.h"
#include "support/test_support.h"

namespace sfx::test {
namespace {

constexpr uint32_t kSeed = 23;

std::filesystem::path OtherKey(uint32_t slot, bool privateHalf) {
  const char* dir = std::getenv("SFX_OTHER_KEYS");
  return std::filesystem::u8path(dir ? dir : "") /
         ("slot" + std::to_string(slot) + (privateHalf ? "-private.pem" : "-public.pem"));
}

Result VerifyBytes(const std::vector<uint8_t>& file, VerifyMode mode) {
  const auto path = CaseDir("verify") / "signed.bin";
  WriteFileBytes(path, file);
  return VerifyFileSignature(mode, U16(path).c_str());
}

TEST(OtherKeys, TheirSignaturesPassAndTheDemoKeysDoNot) {
  const std::vector<uint8_t> data = TestBytes(4000, kSeed, true);
  for (uint32_t slot = 0; slot < kKeySlotCount; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    const DsaPrivateKey other = LoadKey(OtherKey(slot, true));
    const DsaPrivateKey demo = LoadKey(DemoKey(slot, true));
    EXPECT_EQ(FindKeySlot(other), static_cast<int>(slot));
    EXPECT_EQ(FindKeySlot(demo), -1);
    EXPECT_EQ(VerifyBytes(WithBlock(data, SignatureKind::TextSignature, &other),
                          VerifyMode::SignatureRequired),
              kSuccess);
    EXPECT_EQ(VerifyBytes(WithBlock(data, SignatureKind::TextSignature, &demo),
                          VerifyMode::SignatureRequired),
              ERROR_SFX_SIGNATURE);
    EXPECT_EQ(VerifyBytes(WithBlock(data, SignatureKind::RawSignature, &other),
                          VerifyMode::SignatureRequired),
              slot == 3 ? ERROR_SFX_SIGNATURE : kSuccess);
    EXPECT_EQ(VerifyBytes(WithBlock(data, SignatureKind::RawSignature, &demo),
                          VerifyMode::SignatureRequired),
              ERROR_SFX_SIGNATURE);
  }
}

// ---- The generator's checks ------------------------------------------------------

std::string Pem(const char* label, CryptoPP::ByteQueue& der) {
  std::string body;
  CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(body), true, 64);
  der.TransferTo(encoder);
  encoder.MessageEnd();
  return std::string("-----BEGIN ") + label + "-----\n" + body + "-----END " + label + "-----\n";
}

std::string DsaPublicPem(const CryptoPP::Integer& p, const CryptoPP::Integer& q,
                         const CryptoPP::Integer& g, const CryptoPP::Integer& y) {
  CryptoPP::DSA::PublicKey key;
  key.Initialize(p, q, g, y);
  CryptoPP::ByteQueue der;
  key.DEREncode(der);
  return Pem("PUBLIC KEY", der);
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(KeyTableScript, KeysThatDoNotFitFailWithAMessage) {
  const char* python = std::getenv("SFX_PYTHON3");
  const char* script = std::getenv("SFX_KEY_TABLE_SCRIPT");
  if (python == nullptr || *python == 0 || script == nullptr) {
    GTEST_SKIP() << "the table generator runs on the build host (native tests only)";
  }
  const auto dir = CaseDir();
  const DsaPrivateKey demo = LoadKey(DemoKey(1, true));
  using CryptoPP::Integer;
  const auto num = [](const std::vector<uint8_t>& bytes) {
    return Integer(bytes.data(), bytes.size());
  };
  const Integer p = num(demo.p), q = num(demo.q), g = num(demo.g), y = num(demo.y);

  CryptoPP::RSA::PublicKey rsa;
  rsa.Initialize(p * q, Integer(65537));
  CryptoPP::ByteQueue rsaDer;
  rsa.DEREncode(rsaDer);

  struct Row {
    const char* name;
    std::string pem;  // written as slot 2; empty: the file is missing
    const char* message;
  };
  const Row rows[] = {
      {"fitting key", DsaPublicPem(p, q, g, y), nullptr},
      {"p of 1023 bits", DsaPublicPem((p >> 1) | Integer::One(), q, g, y), "p has 1023 bits"},
      {"q of 161 bits", DsaPublicPem(p, q * 2 + 1, g, y), "q has 161 bits"},
      {"g not below p", DsaPublicPem(p, q, p + 2, y), "g is not between 1 and p"},
      {"y with a zero leading byte", DsaPublicPem(p, q, g, Integer(5)),
       "y has a zero leading byte"},
      {"y outside the subgroup", DsaPublicPem(p, q, g, p - 2), "y does not lie in the subgroup"},
      {"private key", ReadText(DemoKey(1, true)), "this is a private key"},
      {"RSA key", Pem("PUBLIC KEY", rsaDer), "not a DSA key"},
      {"bad base64", "-----BEGIN PUBLIC KEY-----\nMIIB*tjCC\n-----END PUBLIC KEY-----\n",
       "bad base64"},
      {"missing file", "", "cannot read the file"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto caseDir = dir / std::to_string(index++);
    std::filesystem::create_directories(caseDir);
    const auto pem = caseDir / "slot2.pem";
    if (!row.pem.empty()) WriteFileText(pem, row.pem);
    const auto output = caseDir / "table.cpp";
    const std::string command = std::string(python) + " " + Quote(script) + " --output " +
                                Quote(output) + " " + Quote(DemoKey(0, false)) + " " +
                                Quote(DemoKey(1, false)) + " " + Quote(pem) + " " +
                                Quote(DemoKey(3, false)) + " 2> " + Quote(caseDir / "stderr.txt");
    const int status = std::system(command.c_str());
    const std::string error = ReadText(caseDir / "stderr.txt");
    if (row.message == nullptr) {
      EXPECT_EQ(status, 0) << error;
      EXPECT_NE(ReadText(output).find("kPublicKeyTable"), std::string::npos);
      continue;
    }
    EXPECT_NE(status, 0);
    EXPECT_FALSE(std::filesystem::exists(output));
    EXPECT_NE(error.find("slot 2 (" + pem.string() + "): " + row.message), std::string::npos)
        << error;
  }

  // Three keys instead of four.
  const std::string command = std::string(python) + " " + Quote(script) + " --output " +
                              Quote(dir / "t.cpp") + " " + Quote(DemoKey(0, false)) + " " +
                              Quote(DemoKey(1, false)) + " " + Quote(DemoKey(2, false)) + " 2> " +
                              Quote(dir / "stderr.txt");
  EXPECT_NE(std::system(command.c_str()), 0);
  EXPECT_NE(ReadText(dir / "stderr.txt").find("it needs exactly 4"), std::string::npos);
}

}  // namespace
}  // namespace sfx::test
