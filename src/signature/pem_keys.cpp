/*
 * Turns OpenSSL PEM text into DSA key values, both for signing and for a key table entry.
 * ParsePrivateKey finds one private-key block by label, decrypts it through encrypted_pem.h if
 * needed, and base64-decodes it into a ByteQueue. It then hands the DER to the PKCS#8 or the
 * traditional decoder. Both decoders end in CheckAndStore, which validates the group and x and
 * stores shortest big-endian bytes. ReadDsaPrivateKey wraps the parse with file reading, a size
 * cap and wiping of the text. ParseDsaPublicKey takes its own shorter path into a fixed-width
 * table entry.
 */
#include "signature/pem_keys.h"

#include <cryptopp/asn.h>
#include <cryptopp/base64.h>
#include <cryptopp/dsa.h>
#include <cryptopp/filters.h>
#include <cryptopp/integer.h>
#include <cryptopp/misc.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/queue.h>

#include <new>
#include <string>

#include "fileobj/file_objects.h"
#include "common/u16.h"
#include "signature/encrypted_pem.h"

namespace sfx {
namespace {

using CryptoPP::Integer;

// 1024 and 160 bits; BitCount is compared exactly, so the top bit must be set and a 1023-bit p is
// refused like a 2048-bit one.
constexpr unsigned kPrimeBits = 8 * kDsaPrimeSize;
constexpr unsigned kOrderBits = 8 * kDsaOrderSize;

SignResult KeyInvalid(std::string message) {
  return SignResult::Failed(SignStatus::KeyInvalid, std::move(message));
}

SignResult OutOfMemory() {
  return SignResult::Failed(SignStatus::OutOfMemory, "not enough memory", kErrorNotEnoughMemory);
}

std::string SizesText(const Integer& p, const Integer& q) {
  return "a " + std::to_string(p.BitCount()) + "-bit p and a " + std::to_string(q.BitCount()) +
         "-bit q; the stub's keys have a 1024-bit p and a 160-bit q";
}

// MinEncodedSize gives the shortest big-endian form, so a g whose top byte is zero comes out as
// 127 bytes; KeyMatches in sign.cpp compares numerically for this reason.
std::vector<uint8_t> ToBytes(const Integer& value) {
  std::vector<uint8_t> bytes(value.MinEncodedSize());
  value.Encode(bytes.data(), bytes.size());
  return bytes;
}

// Checks the key values and fills `key`; y is computed from x and, when the
// PEM carried one, compared with it.
SignResult CheckAndStore(const Integer& p, const Integer& q, const Integer& g, const Integer& x,
                         const Integer* givenY, DsaPrivateKey& key) {
  // The sizes are checked first, so the modular work below only runs on values of the expected
  // size.
  if (p.BitCount() != kPrimeBits || q.BitCount() != kOrderBits)
    return KeyInvalid("DSA key with " + SizesText(p, q));
  if (p.IsEven() || !((p - Integer::One()) % q).IsZero()) {
    return KeyInvalid("DSA parameters are inconsistent (q does not divide p-1)");
  }
  // g = 1 is excluded separately because 1^q mod p is 1 and would pass the exponent test.
  if (g <= Integer::One() || g >= p || a_exp_b_mod_c(g, q, p) != Integer::One()) {
    return KeyInvalid("DSA generator g is not of order q");
  }
  if (x.IsZero() || x.IsNegative() || x >= q)
    return KeyInvalid("DSA private value x is not between 1 and q-1");
  // y is always recomputed, so the stored y belongs to x even for PKCS#8, where no y is read
  // (givenY is null).
  const Integer y = a_exp_b_mod_c(g, x, p);
  if (givenY != nullptr && *givenY != y)
    return KeyInvalid("DSA public value y does not belong to the private value x");
  // No field of key is written unless every check above passed.
  key.p = ToBytes(p);
  key.q = ToBytes(q);
  key.g = ToBytes(g);
  key.y = ToBytes(y);
  key.x = ToBytes(x);
  return SignResult{};
}

// PKCS#8 PrivateKeyInfo of a DSA key, through Crypto++'s DSA key class.
SignResult DecodePkcs8(CryptoPP::ByteQueue& der, DsaPrivateKey& key) {
  CryptoPP::DSA::PrivateKey decoded;
  try {
    // Wrong or damaged DER throws a CryptoPP::Exception; bad_alloc is not one and reaches the
    // handler in ParsePrivateKey.
    decoded.BERDecode(der);
  } catch (const CryptoPP::Exception&) {
    return KeyInvalid("not a DSA private key (PKCS#8 data of another kind or damaged)");
  }
  const auto& group = decoded.GetGroupParameters();
  return CheckAndStore(group.GetModulus(), group.GetSubgroupOrder(), group.GetSubgroupGenerator(),
                       decoded.GetPrivateExponent(), nullptr, key);
}

// OpenSSL's traditional form: SEQUENCE { 0, p, q, g, y, x }.
SignResult DecodeTraditional(CryptoPP::ByteQueue& der, DsaPrivateKey& key) {
  Integer version, p, q, g, y, x;
  try {
    CryptoPP::BERSequenceDecoder sequence(der);
    version.BERDecode(sequence);
    p.BERDecode(sequence);
    q.BERDecode(sequence);
    g.BERDecode(sequence);
    y.BERDecode(sequence);
    x.BERDecode(sequence);
    // MessageEnd throws when the sequence holds more than the six integers, so trailing elements
    // count as damage.
    sequence.MessageEnd();
  } catch (const CryptoPP::Exception&) {
    return KeyInvalid("damaged DSA PRIVATE KEY data");
  }
  if (!version.IsZero()) return KeyInvalid("unknown DSA PRIVATE KEY version");
  return CheckAndStore(p, q, g, x, &y, key);
}

// The base64 body between "-----BEGIN <label>-----" and its end line.
bool FindPemBlock(std::string_view pem, std::string_view label, std::string_view& body) {
  // The end marker is searched only after the begin marker; the body keeps the newlines and any
  // headers between them.
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const size_t start = pem.find(begin);
  if (start == std::string_view::npos) return false;
  const size_t stop = pem.find(end, start + begin.size());
  if (stop == std::string_view::npos) return false;
  body = pem.substr(start + begin.size(), stop - start - begin.size());
  return true;
}

// Only used for the error message; for a block opened by "-----BEGIN FOO-----" it returns "FOO",
// and it returns an empty string when there is no BEGIN line.
std::string FirstPemLabel(std::string_view pem) {
  const std::string_view begin = "-----BEGIN ";
  const size_t start = pem.find(begin);
  if (start == std::string_view::npos) return {};
  const size_t stop = pem.find("-----", start + begin.size());
  if (stop == std::string_view::npos) return {};
  return std::string(pem.substr(start + begin.size(), stop - start - begin.size()));
}

// The StringSource owns the decoder chain; the Redirector leaves der owned by the caller, so der
// keeps the output afterwards.
void DecodeBase64(std::string_view body, CryptoPP::ByteQueue& der) {
  CryptoPP::StringSource(reinterpret_cast<const CryptoPP::byte*>(body.data()), body.size(), true,
                         new CryptoPP::Base64Decoder(new CryptoPP::Redirector(der)));
}

// Where the private key stands in PEM text, and in which form.
struct PrivateKeyPem {
  enum class Form { kNone, kPkcs8, kTraditional, kEncryptedPkcs8, kEncryptedTraditional };
  Form form = Form::kNone;
  std::string_view body;
};

PrivateKeyPem FindPrivateKey(std::string_view pem) {
  PrivateKeyPem found;
  // The exact marker strings do not contain one another, so the labels cannot be confused; with
  // several blocks the label order here decides, not their position in the text.
  if (FindPemBlock(pem, "PRIVATE KEY", found.body)) {
    found.form = PrivateKeyPem::Form::kPkcs8;
  } else if (FindPemBlock(pem, "ENCRYPTED PRIVATE KEY", found.body)) {
    found.form = PrivateKeyPem::Form::kEncryptedPkcs8;
  } else if (FindPemBlock(pem, "DSA PRIVATE KEY", found.body)) {
    // Only the traditional form tells encryption by its headers; for PKCS#8 the label alone
    // decides.
    found.form = TraditionalPemIsEncrypted(found.body) ? PrivateKeyPem::Form::kEncryptedTraditional
                                                       : PrivateKeyPem::Form::kTraditional;
  }
  return found;
}

bool IsEncrypted(const PrivateKeyPem& found) {
  return found.form == PrivateKeyPem::Form::kEncryptedPkcs8 ||
         found.form == PrivateKeyPem::Form::kEncryptedTraditional;
}

SignResult ParsePrivateKey(std::string_view pem, const std::string_view* passphrase,
                           DsaPrivateKey& key) {
  const PrivateKeyPem found = FindPrivateKey(pem);
  if (found.form == PrivateKeyPem::Form::kNone) {
    const std::string label = FirstPemLabel(pem);
    if (label.empty()) return KeyInvalid("no PEM private key found");
    return KeyInvalid("PEM block '" + label + "' is not a DSA private key");
  }
  // passphrase is null only through the one-argument overload, and this check comes before it is
  // dereferenced below.
  if (IsEncrypted(found) && passphrase == nullptr)
    return KeyInvalid("the key is encrypted and no pass phrase was given");
  try {
    CryptoPP::ByteQueue der;
    if (found.form == PrivateKeyPem::Form::kEncryptedTraditional) {
      CryptoPP::SecByteBlock plain;
      // The traditional decryption reads the headers itself, so the body goes in undecoded here.
      const SignResult decrypted = DecryptTraditionalPem(found.body, *passphrase, plain);
      if (!decrypted.ok()) return decrypted;
      der.Put(plain.data(), plain.size());
    } else {
      DecodeBase64(found.body, der);
      if (der.IsEmpty()) return KeyInvalid("empty PEM block");
      if (found.form == PrivateKeyPem::Form::kEncryptedPkcs8) {
        // Get drains the queue into the block, so after the Put the queue holds only the
        // plaintext.
        CryptoPP::SecByteBlock encrypted(der.MaxRetrievable()), plain;
        der.Get(encrypted.data(), encrypted.size());
        const SignResult decrypted = DecryptPkcs8(encrypted, *passphrase, plain);
        if (!decrypted.ok()) return decrypted;
        der.Put(plain.data(), plain.size());
      }
    }
    // Both PKCS#8 forms end as a PrivateKeyInfo, so they share one decoder.
    const bool pkcs8 = found.form == PrivateKeyPem::Form::kPkcs8 ||
                       found.form == PrivateKeyPem::Form::kEncryptedPkcs8;
    return pkcs8 ? DecodePkcs8(der, key) : DecodeTraditional(der, key);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  } catch (const std::exception& error) {
    // Catches any other exception not handled deeper, such as one from base64 decoding.
    return KeyInvalid(std::string("cannot decode the key: ") + error.what());
  }
}

}  // namespace

bool IsEncryptedPrivateKey(std::string_view pem) { return IsEncrypted(FindPrivateKey(pem)); }

SignResult ParseDsaPrivateKey(std::string_view pem, DsaPrivateKey& key) {
  return ParsePrivateKey(pem, nullptr, key);
}

SignResult ParseDsaPrivateKey(std::string_view pem, std::string_view passphrase,
                              DsaPrivateKey& key) {
  return ParsePrivateKey(pem, &passphrase, key);
}

SignResult ReadDsaPrivateKey(const char16_t* path, DsaPrivateKey& key) {
  const std::string prefix = "cannot read key file " + ToUtf8(path) + ": ";
  // Every message from this function starts with the same prefix naming the path.
  const auto unreadable = [&](Result code) {
    return SignResult::Failed(SignStatus::KeyUnreadable, prefix + FileErrorText(code), code);
  };
  CUFile file;
  if (!file.OpenRead(path)) return unreadable(file.lastError);
  // GetSize is 32-bit; 64 KiB is ample for a DSA PEM and bounds the buffer.
  constexpr uint32_t kMaxPemSize = 64 * 1024;
  const uint32_t size = file.GetSize();
  if (size > kMaxPemSize) return KeyInvalid(prefix + "too large for a PEM key file");
  std::string text(size, '\0');
  if (size != 0 && !file.Read(text.data(), size, nullptr)) return unreadable(file.lastError);
  file.Close();
  SignResult result = ParseDsaPrivateKey(text, key);
  // The text may hold the clear key, so it is wiped on failure as well as on success, before the
  // prefix is added.
  CryptoPP::SecureWipeBuffer(text.data(), text.size());
  if (!result.ok()) result.message = prefix + result.message;
  return result;
}

SignResult ParseDsaPublicKey(std::string_view pem, DsaPublicKey& key) {
  std::string_view body;
  if (!FindPemBlock(pem, "PUBLIC KEY", body))
    return KeyInvalid("no PEM public key (\"BEGIN PUBLIC KEY\") found");
  try {
    CryptoPP::ByteQueue der;
    DecodeBase64(body, der);
    CryptoPP::DSA::PublicKey decoded;
    decoded.BERDecode(der);
    const auto& group = decoded.GetGroupParameters();
    const Integer& p = group.GetModulus();
    const Integer& q = group.GetSubgroupOrder();
    const Integer& g = group.GetSubgroupGenerator();
    const Integer& y = decoded.GetPublicElement();
    // Lighter checks than for a private key: no test that q divides p-1 or that g has order q.
    if (p.BitCount() != kPrimeBits || q.BitCount() != kOrderBits)
      return KeyInvalid("a DSA key with " + SizesText(p, q));
    if (g >= p || y >= p) return KeyInvalid("g or y is not below p");
    // Encode fills the whole field with leading zeros; the size and range checks guarantee that
    // each value fits in its field.
    p.Encode(key.p, sizeof key.p);
    q.Encode(key.q, sizeof key.q);
    g.Encode(key.g, sizeof key.g);
    y.Encode(key.y, sizeof key.y);
    return SignResult{};
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  } catch (const std::exception&) {
    return KeyInvalid("not a DSA public key (damaged or of another kind)");
  }
}

}  // namespace sfx
