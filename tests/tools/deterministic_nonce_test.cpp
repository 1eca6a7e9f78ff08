// The signing side's nonces follow RFC 6979, section 3.2 (HMAC_DRBG with
// HMAC-SHA-256), so that the packaging tool's output is reproducible.
#include <gtest/gtest.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/integer.h>
#include <cryptopp/md5.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/sha.h>

#include <string>
#include <vector>

#include "signature/sign.h"
#include "signature/verify.h"

namespace sfx::test {
namespace {

using CryptoPP::Integer;

std::vector<uint8_t> Encoded(const Integer& value) {
  std::vector<uint8_t> bytes(value.MinEncodedSize());
  value.Encode(bytes.data(), bytes.size());
  return bytes;
}

Integer Hex(const char* digits) { return Integer((std::string(digits) + "h").c_str()); }

// The 1024-bit DSA key of RFC 6979, appendix A.2.1.
DsaPrivateKey RfcKey() {
  const Integer p =
      Hex("86F5CA03DCFEB225063FF830A0C769B9DD9D6153AD91D7CE27F787C43278B447E6533B86B18BED6E8A48B784"
          "A14C252C5BE0DBF60B86D6"
          "385BD2F12FB763ED8873ABFD3F5BA2E0A8C0A59082EAC056935E529DAF7C610467899C77ADEDFC846C881870"
          "B7B19B2B58F9BE0521A17"
          "002E3BDD6B86685EE90B3D9A1B02B782B1779");
  const Integer q = Hex("996F967F6C8E388D9E28D01E205FBA957A5698B1");
  const Integer g =
      Hex("07B0F92546150B62514BB771E2A0C0CE387F03BDA6C56B505209FF25FD3C133D89BBCD97E904E09114D9A7DE"
          "FDEADFC9078EA544D2E401"
          "AEECC40BB9FBBF78FD87995A10A1C27CB7789B594BA7EFB5C4326A9FE59A070E136DB77175464ADCA417BE5D"
          "CE2F40D10A46A3A3943F2"
          "6AB7FD9C0398FF8C76EE0A56826A8A88F1DBD");
  const Integer x = Hex("411602CB19A6CCC34494D79D98EF1E7ED5AF25F7");
  DsaPrivateKey key;
  key.p = Encoded(p);
  key.q = Encoded(q);
  key.g = Encoded(g);
  key.x = Encoded(x);
  key.y = Encoded(a_exp_b_mod_c(g, x, p));
  return key;
}

template <typename Hash>
std::vector<uint8_t> Digest(const std::string& message) {
  std::vector<uint8_t> digest(Hash::DIGESTSIZE);
  Hash().CalculateDigest(digest.data(), reinterpret_cast<const uint8_t*>(message.data()),
                         message.size());
  return digest;
}

std::string HexOf(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < size; ++i)
    text += std::string{kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
  return text;
}

TEST(DeterministicNonce, FollowsRfc6979) {
  const DsaPrivateKey key = RfcKey();
  struct Row {
    const char* name;
    std::vector<uint8_t> digest;
    const char* r;
    const char* s;  // empty: the RFC's s belongs to a truncated digest, which DSA here does not use
  };
  const std::vector<Row> rows = {
      // RFC 6979, A.2.1, SHA-256: the nonce takes the leftmost 160 bits of
      // the 32-byte hash, so r is the RFC's; s is not (the digest is used
      // whole as e here).
      {"SHA-256 of 'sample' (RFC 6979)", Digest<CryptoPP::SHA256>("sample"),
       "81F2F5850BE5BC123C43F71A3033E9384611C545", ""},
      {"SHA-256 of 'test' (RFC 6979)", Digest<CryptoPP::SHA256>("test"),
       "22518C127299B0F6FDC9872B282B9E70D0790812", ""},
      // MD5 digests as the stub signs them: values from an independent
      // implementation of RFC 6979 section 3.2 (Python's hmac and hashlib),
      // checked against the RFC's SHA-256 vector above.
      {"MD5 of 'sample'", Digest<CryptoPP::Weak::MD5>("sample"),
       "34B470DCB934F4CAA9C5F2253683714BC879E27A", "0C611223BABE643F9B58BE762BAEA2C2F4025E57"},
      {"MD5 of 'test'", Digest<CryptoPP::Weak::MD5>("test"),
       "4D3CB43840D012FE342DFBDC7A3BC6B9B9517B40", "7D975727F39D8C6F67A8674FD2CCE7668BDCEF40"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint8_t signature[kSignatureValueSize];
    const SignResult signing =
        SignDigest(key, row.digest.data(), static_cast<uint32_t>(row.digest.size()), signature);
    ASSERT_TRUE(signing.ok()) << signing.message;
    EXPECT_EQ(HexOf(signature, kSignatureHalfSize), row.r);
    if (*row.s != 0) {
      EXPECT_EQ(HexOf(signature + kSignatureHalfSize, kSignatureHalfSize), row.s);
    }

    // The signature verifies against the key's public half.
    DsaPublicKey pub = {};
    const Integer p(key.p.data(), key.p.size()), q(key.q.data(), key.q.size());
    p.Encode(pub.p, sizeof pub.p);
    q.Encode(pub.q, sizeof pub.q);
    Integer(key.g.data(), key.g.size()).Encode(pub.g, sizeof pub.g);
    Integer(key.y.data(), key.y.size()).Encode(pub.y, sizeof pub.y);
    EXPECT_EQ(VerifyDsaSignature(row.digest.data(), static_cast<uint32_t>(row.digest.size()),
                                 signature, pub),
              0u);
  }
}

}  // namespace
}  // namespace sfx::test
