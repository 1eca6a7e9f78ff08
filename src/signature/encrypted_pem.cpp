#include "signature/encrypted_pem.h"

#ifndef CRYPTOPP_ENABLE_NAMESPACE_WEAK
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1  // MD5 lives in CryptoPP::Weak
#endif
#include <cryptopp/aes.h>
#include <cryptopp/asn.h>
#include <cryptopp/base64.h>
#include <cryptopp/des.h>
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/queue.h>
#include <cryptopp/scrypt.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace sfx {
namespace {

using CryptoPP::byte;
using CryptoPP::OID;
using CryptoPP::SecByteBlock;
using CryptoPP::word32;
using CryptoPP::word64;

const char kWrongPassphrase[] = "wrong pass phrase (or the key file is damaged)";

SignResult KeyInvalid(std::string message) {
  return SignResult::Failed(SignStatus::KeyInvalid, std::move(message));
}

SignResult WrongPassphrase() {
  return SignResult::Failed(SignStatus::PassphraseWrong, kWrongPassphrase);
}

OID MakeOid(std::initializer_list<word32> arcs) {
  OID oid;
  for (word32 arc : arcs) oid += arc;
  return oid;
}

enum class Algorithm { kAes, kDesEde3, kDes };

// A block cipher in CBC mode as the DEK-Info header and PBES2 name it.
struct CipherForm {
  const char* name;  // in DEK-Info
  Algorithm algorithm;
  size_t keySize;
  size_t blockSize;  // also the IV's size
  OID oid;           // in PBES2's encryptionScheme
};

const std::vector<CipherForm>& Ciphers() {
  static const std::vector<CipherForm> ciphers = {
      {"AES-128-CBC", Algorithm::kAes, 16, 16, MakeOid({2, 16, 840, 1, 101, 3, 4, 1, 2})},
      {"AES-192-CBC", Algorithm::kAes, 24, 16, MakeOid({2, 16, 840, 1, 101, 3, 4, 1, 22})},
      {"AES-256-CBC", Algorithm::kAes, 32, 16, MakeOid({2, 16, 840, 1, 101, 3, 4, 1, 42})},
      {"DES-EDE3-CBC", Algorithm::kDesEde3, 24, 8, MakeOid({1, 2, 840, 113549, 3, 7})},
      {"DES-CBC", Algorithm::kDes, 8, 8, MakeOid({1, 3, 14, 3, 2, 7})},
  };
  return ciphers;
}

const char kCipherList[] = "AES-128/192/256-CBC, DES-EDE3-CBC or DES-CBC";

const byte* Bytes(std::string_view text) {
  static const byte kNone = 0;
  return text.empty() ? &kNone : reinterpret_cast<const byte*>(text.data());
}

template <class Mode>
void CbcDecrypt(const SecByteBlock& key, const SecByteBlock& iv, const byte* in, size_t size,
                byte* out) {
  typename CryptoPP::CBC_Mode<Mode>::Decryption decryption;
  decryption.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
  decryption.ProcessData(out, in, size);
}

// Whether `data` is one DER SEQUENCE of exactly its size: what a decrypted
// key is. Random bytes from a wrong key that happen to end in good padding
// almost never are.
bool IsWholeSequence(const byte* data, size_t size) {
  if (size < 2 || data[0] != 0x30) return false;
  size_t length = data[1];
  size_t header = 2;
  if (length >= 0x80) {
    const size_t count = length & 0x7F;
    if (count == 0 || count > 4 || size < 2 + count) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | data[2 + i];
    header += count;
  }
  return header + length == size;
}

// Decrypts `encrypted` with `cipher` and takes off the PKCS#7 padding.
SignResult Decrypt(const CipherForm& cipher, const SecByteBlock& key, const SecByteBlock& iv,
                   const byte* encrypted, size_t size, SecByteBlock& der) {
  if (size == 0 || size % cipher.blockSize != 0) return WrongPassphrase();
  SecByteBlock plain(size);
  switch (cipher.algorithm) {
    case Algorithm::kAes:
      CbcDecrypt<CryptoPP::AES>(key, iv, encrypted, size, plain.data());
      break;
    case Algorithm::kDesEde3:
      CbcDecrypt<CryptoPP::DES_EDE3>(key, iv, encrypted, size, plain.data());
      break;
    case Algorithm::kDes:
      CbcDecrypt<CryptoPP::DES>(key, iv, encrypted, size, plain.data());
      break;
  }
  const size_t padding = plain[size - 1];
  if (padding == 0 || padding > cipher.blockSize) return WrongPassphrase();
  for (size_t i = size - padding; i < size; ++i) {
    if (plain[i] != padding) return WrongPassphrase();
  }
  if (!IsWholeSequence(plain.data(), size - padding)) return WrongPassphrase();
  der.Assign(plain.data(), size - padding);
  return SignResult{};
}

// The text between the BEGIN line and the blank line, and the base64 after
// it, of a traditional PEM block's body.
struct PemHeaders {
  std::string procType;  // "4,ENCRYPTED" without blanks
  std::string dekInfo;
  std::string_view base64;
};

std::string WithoutBlanks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r') out += c;
  }
  return out;
}

PemHeaders ReadHeaders(std::string_view body) {
  PemHeaders headers;
  size_t at = 0;
  // The rest of the BEGIN line.
  const size_t firstEnd = body.find('\n');
  if (firstEnd == std::string_view::npos) {
    headers.base64 = body;
    return headers;
  }
  at = firstEnd + 1;
  const size_t colon = body.find(':', at);
  const size_t lineEnd = body.find('\n', at);
  if (colon == std::string_view::npos || (lineEnd != std::string_view::npos && colon > lineEnd)) {
    headers.base64 = body.substr(at);
    return headers;
  }
  while (at < body.size()) {
    size_t end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(at, end - at);
    at = end + 1;
    if (WithoutBlanks(line).empty()) break;
    const size_t separator = line.find(':');
    if (separator == std::string_view::npos) continue;
    const std::string name = WithoutBlanks(line.substr(0, separator));
    const std::string value = WithoutBlanks(line.substr(separator + 1));
    if (name == "Proc-Type") headers.procType = value;
    if (name == "DEK-Info") headers.dekInfo = value;
  }
  headers.base64 = at < body.size() ? body.substr(at) : std::string_view();
  return headers;
}

bool HexToBytes(std::string_view hex, SecByteBlock& out) {
  if (hex.size() % 2 != 0) return false;
  out.New(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned value = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = hex[2 * i + k];
      unsigned digit = 0;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<unsigned>(c - 'A' + 10);
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else
        return false;
      value = value * 16 + digit;
    }
    out[i] = static_cast<byte>(value);
  }
  return true;
}

// OpenSSL's EVP_BytesToKey with MD5 and one round: D1 = MD5(phrase | salt),
// Di = MD5(Di-1 | phrase | salt), concatenated to the key's size.
void BytesToKey(std::string_view passphrase, const byte* salt, size_t keySize, SecByteBlock& key) {
  key.New(keySize);
  SecByteBlock previous;
  size_t filled = 0;
  while (filled < keySize) {
    CryptoPP::Weak::MD5 md5;
    md5.Update(previous.data(), previous.size());
    md5.Update(Bytes(passphrase), passphrase.size());
    md5.Update(salt, 8);
    previous.New(CryptoPP::Weak::MD5::DIGESTSIZE);
    md5.Final(previous.data());
    const size_t take = std::min(previous.size(), keySize - filled);
    std::copy_n(previous.data(), take, key.data() + filled);
    filled += take;
  }
}

template <class Hash>
void Pbkdf2(std::string_view passphrase, const SecByteBlock& salt, unsigned iterations,
            SecByteBlock& key) {
  CryptoPP::PKCS5_PBKDF2_HMAC<Hash>().DeriveKey(key.data(), key.size(), 0, Bytes(passphrase),
                                                passphrase.size(), salt.data(), salt.size(),
                                                iterations);
}

// PBKDF2's pseudo-random functions: HMAC with SHA-1 (the default when none
// is named), SHA-224, SHA-256, SHA-384 or SHA-512, named 1.2.840.113549.2.N.
bool DerivePbkdf2(const OID& prf, std::string_view passphrase, const SecByteBlock& salt,
                  unsigned iterations, SecByteBlock& key) {
  const OID hmac = MakeOid({1, 2, 840, 113549, 2});
  if (prf == hmac + 7)
    Pbkdf2<CryptoPP::SHA1>(passphrase, salt, iterations, key);
  else if (prf == hmac + 8)
    Pbkdf2<CryptoPP::SHA224>(passphrase, salt, iterations, key);
  else if (prf == hmac + 9)
    Pbkdf2<CryptoPP::SHA256>(passphrase, salt, iterations, key);
  else if (prf == hmac + 10)
    Pbkdf2<CryptoPP::SHA384>(passphrase, salt, iterations, key);
  else if (prf == hmac + 11)
    Pbkdf2<CryptoPP::SHA512>(passphrase, salt, iterations, key);
  else
    return false;
  return true;
}

// The key derivation of PBES2 as read from its parameters; the key is made
// once the cipher (and so the key's size) is known.
struct KeyDerivation {
  bool scrypt = false;
  SecByteBlock salt;
  word32 iterations = 0;  // PBKDF2
  OID prf = MakeOid({1, 2, 840, 113549, 2, 7});
  word64 cost = 0, blockSize = 0, parallelization = 0;  // scrypt: N, r, p
  word32 keyLength = 0;                                 // 0: not given
};

// scrypt needs 128 * r * N bytes; more than this is refused rather than
// tried.
constexpr word64 kMostScryptMemory = word64{1} << 30;

SignResult ReadKeyDerivation(CryptoPP::BERSequenceDecoder& params, KeyDerivation& kdf) {
  CryptoPP::BERSequenceDecoder algorithm(params);
  const OID name(algorithm);
  const OID pkcs5 = MakeOid({1, 2, 840, 113549, 1, 5});
  CryptoPP::BERSequenceDecoder values(algorithm);
  if (name == pkcs5 + 12) {  // PBKDF2
    CryptoPP::BERDecodeOctetString(values, kdf.salt);
    CryptoPP::BERDecodeUnsigned<word32>(values, kdf.iterations, CryptoPP::INTEGER, 1, 0x7FFFFFFF);
    if (!values.EndReached() && values.PeekByte() == CryptoPP::INTEGER)
      CryptoPP::BERDecodeUnsigned<word32>(values, kdf.keyLength, CryptoPP::INTEGER, 1, 64);
    if (!values.EndReached()) {
      CryptoPP::BERSequenceDecoder prf(values);
      kdf.prf.BERDecode(prf);
      if (!prf.EndReached()) CryptoPP::BERDecodeNull(prf);
      prf.MessageEnd();
    }
  } else if (name == MakeOid({1, 3, 6, 1, 4, 1, 11591, 4, 11})) {  // scrypt
    kdf.scrypt = true;
    CryptoPP::BERDecodeOctetString(values, kdf.salt);
    const word64 most = ~word64{0};
    CryptoPP::BERDecodeUnsigned<word64>(values, kdf.cost, CryptoPP::INTEGER, 2, most);
    CryptoPP::BERDecodeUnsigned<word64>(values, kdf.blockSize, CryptoPP::INTEGER, 1, most);
    CryptoPP::BERDecodeUnsigned<word64>(values, kdf.parallelization, CryptoPP::INTEGER, 1, most);
    if (!values.EndReached())
      CryptoPP::BERDecodeUnsigned<word32>(values, kdf.keyLength, CryptoPP::INTEGER, 1, 64);
    if (kdf.blockSize > kMostScryptMemory / 128 ||
        kdf.cost > kMostScryptMemory / 128 / kdf.blockSize) {
      return KeyInvalid("the key's scrypt parameters ask for more than 1 GiB of memory");
    }
  } else {
    return KeyInvalid(
        "the key's pass phrase is turned into a key by a method other than PBKDF2 or scrypt");
  }
  values.MessageEnd();
  algorithm.MessageEnd();
  return SignResult{};
}

SignResult DeriveKey(const KeyDerivation& kdf, std::string_view passphrase, SecByteBlock& key) {
  if (kdf.keyLength != 0 && kdf.keyLength != key.size())
    return KeyInvalid("the key derivation's key length does not fit the cipher");
  if (kdf.scrypt) {
    CryptoPP::Scrypt().DeriveKey(key.data(), key.size(), Bytes(passphrase), passphrase.size(),
                                 kdf.salt.data(), kdf.salt.size(), kdf.cost, kdf.blockSize,
                                 kdf.parallelization);
    return SignResult{};
  }
  if (!DerivePbkdf2(kdf.prf, passphrase, kdf.salt, kdf.iterations, key))
    return KeyInvalid(
        "the key's PBKDF2 uses a hash other than SHA-1, SHA-224, SHA-256, SHA-384 "
        "or SHA-512");
  return SignResult{};
}

const char kOlderScheme[] =
    "the key is encrypted by an older scheme (PKCS#5 v1.5 or PKCS#12) that is not supported; "
    "write it anew with 'openssl pkey -aes256'";

SignResult DecryptPkcs8Unguarded(const SecByteBlock& encrypted, std::string_view passphrase,
                                 SecByteBlock& der) {
  CryptoPP::ByteQueue queue;
  queue.Put(encrypted.data(), encrypted.size());
  CryptoPP::BERSequenceDecoder info(queue);
  CryptoPP::BERSequenceDecoder algorithm(info);
  const OID scheme(algorithm);
  const OID pkcs5 = MakeOid({1, 2, 840, 113549, 1, 5});
  const OID pkcs12Pbe = MakeOid({1, 2, 840, 113549, 1, 12, 1});
  for (word32 arc : {1, 3, 4, 6, 10, 11}) {
    if (scheme == pkcs5 + arc) return KeyInvalid(kOlderScheme);
  }
  for (word32 arc = 1; arc <= 6; ++arc) {
    if (scheme == pkcs12Pbe + arc) return KeyInvalid(kOlderScheme);
  }
  if (!(scheme == pkcs5 + 13)) return KeyInvalid("the key is encrypted by an unknown scheme");

  CryptoPP::BERSequenceDecoder params(algorithm);
  KeyDerivation kdf;
  const SignResult derivation = ReadKeyDerivation(params, kdf);
  if (!derivation.ok()) return derivation;
  CryptoPP::BERSequenceDecoder encryption(params);
  const OID cipherName(encryption);
  const CipherForm* cipher = nullptr;
  for (const CipherForm& form : Ciphers()) {
    if (form.oid == cipherName) cipher = &form;
  }
  if (cipher == nullptr) return KeyInvalid(std::string("the key's cipher is not ") + kCipherList);
  SecByteBlock iv;
  CryptoPP::BERDecodeOctetString(encryption, iv);
  encryption.MessageEnd();
  params.MessageEnd();
  algorithm.MessageEnd();
  SecByteBlock data;
  CryptoPP::BERDecodeOctetString(info, data);
  info.MessageEnd();
  if (iv.size() != cipher->blockSize) return KeyInvalid("the key's IV does not fit its cipher");

  SecByteBlock key(cipher->keySize);
  const SignResult derived = DeriveKey(kdf, passphrase, key);
  if (!derived.ok()) return derived;
  return Decrypt(*cipher, key, iv, data.data(), data.size(), der);
}

}  // namespace

bool TraditionalPemIsEncrypted(std::string_view body) {
  return ReadHeaders(body).procType == "4,ENCRYPTED";
}

SignResult DecryptTraditionalPem(std::string_view body, std::string_view passphrase,
                                 SecByteBlock& der) {
  try {
    const PemHeaders headers = ReadHeaders(body);
    if (headers.procType != "4,ENCRYPTED") return KeyInvalid("the key is not encrypted");
    const size_t comma = headers.dekInfo.find(',');
    if (comma == std::string::npos)
      return KeyInvalid("the encrypted key has no DEK-Info header naming its cipher and IV");
    const std::string name = headers.dekInfo.substr(0, comma);
    const CipherForm* cipher = nullptr;
    for (const CipherForm& form : Ciphers()) {
      if (name == form.name) cipher = &form;
    }
    if (cipher == nullptr) {
      return KeyInvalid("the key is encrypted with " + name + ", not " + kCipherList);
    }
    SecByteBlock iv;
    if (!HexToBytes(headers.dekInfo.substr(comma + 1), iv) || iv.size() != cipher->blockSize)
      return KeyInvalid("the DEK-Info header's IV does not fit " + name);

    std::string encoded;
    CryptoPP::StringSource(Bytes(headers.base64), headers.base64.size(), true,
                           new CryptoPP::Base64Decoder(new CryptoPP::StringSink(encoded)));
    SecByteBlock encrypted(Bytes(encoded), encoded.size());
    SecByteBlock key;
    BytesToKey(passphrase, iv.data(), cipher->keySize, key);
    return Decrypt(*cipher, key, iv, encrypted.data(), encrypted.size(), der);
  } catch (const std::bad_alloc&) {
    return SignResult::Failed(SignStatus::OutOfMemory, "not enough memory", kErrorNotEnoughMemory);
  } catch (const CryptoPP::Exception& error) {
    return KeyInvalid(std::string("cannot decrypt the key: ") + error.what());
  }
}

SignResult DecryptPkcs8(const SecByteBlock& encrypted, std::string_view passphrase,
                        SecByteBlock& der) {
  try {
    return DecryptPkcs8Unguarded(encrypted, passphrase, der);
  } catch (const std::bad_alloc&) {
    return SignResult::Failed(SignStatus::OutOfMemory, "not enough memory", kErrorNotEnoughMemory);
  } catch (const CryptoPP::BERDecodeErr&) {
    return KeyInvalid("damaged ENCRYPTED PRIVATE KEY data");
  } catch (const CryptoPP::Exception& error) {
    return KeyInvalid(std::string("cannot decrypt the key: ") + error.what());
  }
}

}  // namespace sfx
