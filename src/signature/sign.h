// The signing side, for the packaging tool: the three blocks of
// signature/signature_block.h made for data in memory, for a digest of data
// streamed elsewhere (RangeDigest), or appended to a file. The keys come
// from PEM files (signature/pem_keys.h).
//
// Signatures are DSA over the MD5 digest of the covered bytes, the digest
// read as one 128-bit integer (neither truncated nor reduced), with the
// deterministic nonce of RFC 6979 (HMAC_DRBG with HMAC-SHA-256 over the
// private value and the digest): the same key and digest always give the
// same signature, so setup files built twice from the same inputs are
// byte-identical.
// OpenSSL verifies them with `openssl pkeyutl -verify -pkeyopt digest:md5`
// over the 16 digest bytes, and the stub verifies what OpenSSL signs that way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result_codes.h"
#include "signature/signature_block.h"

namespace sfx {

struct DsaPublicKey;

enum class SignStatus : uint32_t {
  Ok = 0,
  KeyUnreadable,    // the key file cannot be opened or read
  KeyInvalid,       // not a usable DSA private key (format, sizes, values)
  FileUnreadable,   // the file to sign cannot be opened or read
  FileUnwritable,   // the signed file cannot be written
  TooLarge,         // the signed file would reach 4 GiB
  RandomFailed,     // the nonce generator gave no usable nonce
  OutOfMemory,      // memory ran out (code kErrorNotEnoughMemory)
  PassphraseWrong,  // an encrypted key does not open with the pass phrase given
  SignerFailed,     // the outside signer of a key held elsewhere gave no usable signature
};

// Outcome of a signing operation: a status, the system error code behind a
// file failure (else 0), and one line of text for the user, empty on success.
struct SignResult {
  SignStatus status = SignStatus::Ok;
  Result code = kSuccess;
  std::string message;

  bool ok() const { return status == SignStatus::Ok; }

  static SignResult Failed(SignStatus status, std::string message, Result code = kSuccess) {
    return SignResult{status, code, std::move(message)};
  }
};

// Signs `digestLength` bytes (an MD5 digest: 16) for a key whose private
// value is held elsewhere (a hardware token, a signing service): writes r
// then s, 20 bytes each, big-endian, and returns ok, or a failure
// (SignerFailed, OutOfMemory) saying why. Called from any thread.
using DigestSigner = std::function<SignResult(const uint8_t* digest, uint32_t digestLength,
                                              uint8_t signature[kSignatureValueSize])>;

// A DSA key pair; big-endian unsigned values without leading zeros.
// The destructor wipes x. A key whose private half is held elsewhere has
// p, q, g and y, no x, and a `signer` that SignDigest hands the digest to.
struct DsaPrivateKey {
  DsaPrivateKey() = default;
  DsaPrivateKey(const DsaPrivateKey&) = default;
  DsaPrivateKey& operator=(const DsaPrivateKey&) = default;
  ~DsaPrivateKey();

  std::vector<uint8_t> p, q, g, y, x;
  DigestSigner signer;
};

// A few words for a file object's error code in a message ("file not
// found", "access denied", ..., else "system error <code>").
std::string FileErrorText(Result code);

// Whether `entry` is the public half of `key` (the same p, q, g and y as
// numbers; the key holds them in their shortest form, the entry in fixed
// fields).
bool KeyMatches(const DsaPrivateKey& key, const DsaPublicKey& entry);

// The key slot (0 to 3) of this build's key table whose public key belongs
// to `key`, or -1. Raw signature blocks are verified with slots 1, 0 and 2
// only; text signature blocks with all four.
int FindKeySlot(const DsaPrivateKey& key);

// Signs `digestLength` bytes (an MD5 digest: 16) read as one big-endian
// integer. Writes r then s, 20 bytes each, big-endian. The nonce comes from
// x and the digest bytes (RFC 6979, section 3.2, with qlen 160; a digest
// longer than q is cut to its leftmost 160 bits for the nonce only). A key
// with a `signer` is signed by it instead, with its own nonce.
SignResult SignDigest(const DsaPrivateKey& key, const uint8_t* digest, uint32_t digestLength,
                      uint8_t signature[kSignatureValueSize]);

// Size of the block of `kind`: 48 (raw signature, text digest) or 96.
uint32_t SignatureBlockSize(SignatureKind kind);

// The block of `kind` for a range whose RangeDigest(kind) is `digest`:
// RawSignature and TextSignature sign it with `key`; TextDigest carries it
// and ignores `key` (may be null). Hexadecimal text is upper case. `block`
// receives SignatureBlockSize(kind) bytes.
SignResult MakeSignatureBlock(SignatureKind kind, const DsaPrivateKey* key,
                              const uint8_t digest[kDigestSize], std::vector<uint8_t>& block);

// The block of `kind` that covers the `length` bytes at `data` when it is
// placed right behind them. Fails with TooLarge when data and block would
// reach 4 GiB.
SignResult SignBuffer(SignatureKind kind, const DsaPrivateKey* key, const uint8_t* data,
                      size_t length, std::vector<uint8_t>& block);

// Appends the block of `kind` covering the whole file at `path`. The file
// objects have no append mode, so the file is read into memory and written
// anew with the block behind it; if that write fails, the file is left
// incomplete and the message says so.
SignResult AppendSignatureBlock(SignatureKind kind, const DsaPrivateKey* key, const char16_t* path);

}  // namespace sfx
