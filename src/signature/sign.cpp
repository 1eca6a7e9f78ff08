/*
 * Produces DSA signatures and the blocks that carry them. SignDigest signs an MD5 digest with
 * deterministic nonces from DeterministicNonces and writes r and s in fixed-width halves.
 * MakeSignatureBlock wraps either the bare digest (TextDigest, no key) or such a signature between
 * magic bytes, as raw bytes or as hex. SignBuffer digests a buffer with RangeDigest first.
 * AppendSignatureBlock reads a file whole, signs it and writes it back with the block appended.
 * FindKeySlot matches a private key against the built-in public table.
 */
#include "signature/sign.h"

#include <cryptopp/hmac.h>
#include <cryptopp/integer.h>
#include <cryptopp/misc.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "fileobj/file_objects.h"
#include "common/u16.h"
#include "signature/key_table.h"
#include "signature/range_digest.h"

namespace sfx {
namespace {

using CryptoPP::Integer;

constexpr unsigned kOrderBits = 8 * kDsaOrderSize;
// A nonce gives r = 0 or s = 0 with probability about 2^-159; a generator
// that keeps producing such nonces is broken.
constexpr int kMaxNonceAttempts = 64;

// The nonces of RFC 6979, section 3.2: HMAC_DRBG with HMAC-SHA-256, seeded
// with the private value x and the hash value h1 (here the MD5 digest), so
// that the same key and digest always give the same signature and no
// random generator is needed. Next() yields the candidates k in 1 .. q-1 in
// the order the RFC tries them.
class DeterministicNonces {
 public:
  // The seed is int2octets(x) followed by bits2octets(h1). With an MD5 h1 of 128 bits and qlen
  // 160, BitsToInt shifts nothing and z is already below q. Because q is at least 2^159 and z
  // below 2^160, one subtraction always suffices.
  DeterministicNonces(const Integer& x, const Integer& q, const uint8_t* h1, size_t h1Length)
      : q_(q), qlen_(q.BitCount()), rlen_((qlen_ + 7) / 8) {
    // rlen is 20 bytes here, so x is written left-padded to 20 bytes.
    std::vector<uint8_t> seed = IntToOctets(x);
    Integer z = h1Length == 0 ? Integer::Zero() : BitsToInt(h1, h1Length);
    if (z >= q_) z -= q_;
    const std::vector<uint8_t> h = IntToOctets(z);
    seed.insert(seed.end(), h.begin(), h.end());
    std::memset(v_, 0x01, sizeof v_);
    std::memset(k_, 0x00, sizeof k_);
    // Two rounds, with separator 0x00 and then 0x01, each updating K and then V.
    for (uint8_t separator : {uint8_t{0x00}, uint8_t{0x01}}) {
      Mac(k_, {{v_, sizeof v_}, {&separator, 1}, {seed.data(), seed.size()}});
      Mac(v_, {{v_, sizeof v_}});
    }
    // The seed holds x, so it is wiped; K and V are wiped in the destructor.
    CryptoPP::SecureWipeBuffer(seed.data(), seed.size());
  }
  ~DeterministicNonces() {
    CryptoPP::SecureWipeBuffer(k_, sizeof k_);
    CryptoPP::SecureWipeBuffer(v_, sizeof v_);
  }

  // After the first call, K and V are refreshed before each new candidate, both for a rejected
  // candidate and when SignDigest asks again after r or s came out zero. With qlen 160, one
  // 32-byte HMAC fills t, and BitsToInt keeps its leftmost 160 bits by shifting out 96.
  Integer Next() {
    for (;;) {
      if (started_) {
        const uint8_t zero = 0x00;
        Mac(k_, {{v_, sizeof v_}, {&zero, 1}});
        Mac(v_, {{v_, sizeof v_}});
      }
      started_ = true;
      std::vector<uint8_t> t;
      while (8 * t.size() < qlen_) {
        Mac(v_, {{v_, sizeof v_}});
        t.insert(t.end(), v_, v_ + sizeof v_);
      }
      const Integer k = BitsToInt(t.data(), t.size());
      CryptoPP::SecureWipeBuffer(t.data(), t.size());
      if (!k.IsZero() && k < q_) return k;
    }
  }

 private:
  using Piece = std::pair<const uint8_t*, size_t>;

  // out = HMAC-SHA-256 under the current K of the pieces, in order.
  void Mac(uint8_t (&out)[CryptoPP::SHA256::DIGESTSIZE], std::initializer_list<Piece> pieces) {
    // The HMAC copies K when it is built, so Mac may write its result into k_ itself.
    CryptoPP::HMAC<CryptoPP::SHA256> mac(k_, sizeof k_);
    for (const Piece& piece : pieces) mac.Update(piece.first, piece.second);
    mac.Final(out);
  }

  // The leftmost qlen bits of the string, as an integer.
  Integer BitsToInt(const uint8_t* bytes, size_t length) const {
    Integer value(bytes, length);
    if (8 * length > qlen_) value >>= static_cast<unsigned>(8 * length - qlen_);
    return value;
  }

  // Encode writes exactly rlen bytes, left-padded with zeros.
  std::vector<uint8_t> IntToOctets(const Integer& value) const {
    std::vector<uint8_t> bytes(rlen_);
    value.Encode(bytes.data(), bytes.size());
    return bytes;
  }

  Integer q_;
  size_t qlen_, rlen_;
  uint8_t k_[CryptoPP::SHA256::DIGESTSIZE];
  uint8_t v_[CryptoPP::SHA256::DIGESTSIZE];
  bool started_ = false;
};
// A signed file must stay within 32-bit sizes.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFu;  // file objects count in 32 bits

// An empty field becomes zero, so the checks in SignDigest refuse a key with a missing p or x.
Integer FromBytes(const std::vector<uint8_t>& bytes) {
  return bytes.empty() ? Integer::Zero() : Integer(bytes.data(), bytes.size());
}

}  // namespace

// Only x is secret; p, q, g and y are public.
DsaPrivateKey::~DsaPrivateKey() {
  if (!x.empty()) CryptoPP::SecureWipeBuffer(x.data(), x.size());
}

std::string FileErrorText(Result code) {
  switch (code) {
    case kErrorFileNotFound:
      return "file not found";
    case kErrorPathNotFound:
      return "path not found";
    case kErrorAccessDenied:
      return "access denied";
    case kErrorNotEnoughMemory:
      return "not enough memory";
    case kErrorDiskFull:
      return "disk full";
    default:
      return "system error " + std::to_string(code);
  }
}

bool KeyMatches(const DsaPrivateKey& key, const DsaPublicKey& entry) {
  // The key's values are in their shortest form, the table's fill their
  // whole field: a g or y whose top byte is zero is one byte shorter in the
  // key, so compare the numbers, not the lengths.
  const auto same = [](const std::vector<uint8_t>& value, const uint8_t* field, size_t size) {
    // A longer value cannot match. For a 127-byte g against a 128-byte field, pad is 1 and
    // field[0] must be zero.
    if (value.size() > size) return false;
    const size_t pad = size - value.size();
    for (size_t i = 0; i < pad; ++i) {
      if (field[i] != 0) return false;
    }
    return value.empty() || std::memcmp(value.data(), field + pad, value.size()) == 0;
  };
  return same(key.p, entry.p, sizeof entry.p) && same(key.q, entry.q, sizeof entry.q) &&
         same(key.g, entry.g, sizeof entry.g) && same(key.y, entry.y, sizeof entry.y);
}

// The lowest matching slot wins; -1 when no slot matches.
int FindKeySlot(const DsaPrivateKey& key) {
  for (uint32_t slot = 0; slot < kKeySlotCount; ++slot) {
    if (KeyMatches(key, kPublicKeyTable[slot])) return static_cast<int>(slot);
  }
  return -1;
}

SignResult SignDigest(const DsaPrivateKey& key, const uint8_t* digest, uint32_t digestLength,
                      uint8_t signature[kSignatureValueSize]) {
  // An external signer bypasses every check on the key values.
  if (key.signer) return key.signer(digest, digestLength, signature);
  try {
    const Integer p = FromBytes(key.p), q = FromBytes(key.q), g = FromBytes(key.g),
                  x = FromBytes(key.x);
    if (q.BitCount() != kOrderBits || p.IsZero() || x.IsZero() || x >= q) {
      return SignResult::Failed(SignStatus::KeyInvalid,
                                "not a usable DSA key (1024-bit p, 160-bit q, x below q)");
    }
    // For a 16-byte digest e is below 2^128, so it is already below q, which is at least 2^159.
    const Integer e = digestLength == 0 ? Integer::Zero() : Integer(digest, digestLength);
    DeterministicNonces nonces(x, q, digest, digestLength);
    // Each attempt takes the next candidate; a zero r or s moves on to another nonce.
    for (int attempt = 0; attempt < kMaxNonceAttempts; ++attempt) {
      const Integer k = nonces.Next();
      // r = (g^k mod p) mod q, and s = k^-1 (e + x*r) mod q.
      const Integer r = a_exp_b_mod_c(g, k, p) % q;
      if (r.IsZero()) continue;
      const Integer s = a_times_b_mod_c(k.InverseMod(q), (e + x * r) % q, q);
      if (s.IsZero()) continue;
      // Each half is written at the fixed width kSignatureHalfSize, left-padded, so a short r or s
      // still fills its half.
      r.Encode(signature, kSignatureHalfSize);
      s.Encode(signature + kSignatureHalfSize, kSignatureHalfSize);
      return SignResult{};
    }
    return SignResult::Failed(SignStatus::RandomFailed,
                              "the nonce generator keeps giving unusable nonces");
  } catch (const std::bad_alloc&) {
    return SignResult::Failed(SignStatus::OutOfMemory, "not enough memory", kErrorNotEnoughMemory);
  } catch (const std::exception& error) {
    return SignResult::Failed(SignStatus::KeyInvalid,
                              std::string("signing failed: ") + error.what());
  }
}

uint32_t SignatureBlockSize(SignatureKind kind) {
  return kind == SignatureKind::TextSignature ? kTextSignatureBlockSize : kRawSignatureBlockSize;
}

SignResult MakeSignatureBlock(SignatureKind kind, const DsaPrivateKey* key,
                              const uint8_t digest[kDigestSize], std::vector<uint8_t>& block) {
  // Uppercase hex, high nibble first: 0x3C becomes "3C".
  static const char kHex[] = "0123456789ABCDEF";
  const auto hex = [](const uint8_t* bytes, uint32_t count, uint8_t* out) {
    for (uint32_t i = 0; i < count; ++i) {
      out[2 * i] = static_cast<uint8_t>(kHex[bytes[i] >> 4]);
      out[2 * i + 1] = static_cast<uint8_t>(kHex[bytes[i] & 0x0F]);
    }
  };
  // Layout: magic, 32 hex characters of the digest, magic again, zeros after; no key is needed.
  if (kind == SignatureKind::TextDigest) {
    block.assign(kTextDigestBlockSize, 0);
    std::memcpy(block.data(), kTextDigestMagic, kMagicSize);
    hex(digest, kDigestSize, block.data() + kMagicSize);
    std::memcpy(block.data() + kMagicSize + 2 * kDigestSize, kTextDigestMagic, kMagicSize);
    return SignResult{};
  }
  // Both signature kinds need a key; only TextDigest works without one.
  if (key == nullptr)
    return SignResult::Failed(SignStatus::KeyInvalid, "a signature block needs a private key");
  uint8_t signature[kSignatureValueSize];
  SignResult result = SignDigest(*key, digest, kDigestSize, signature);
  if (!result.ok()) return result;
  // Raw layout: the signature bytes, then the magic at the very end.
  if (kind == SignatureKind::RawSignature) {
    block.assign(signature, signature + kSignatureValueSize);
    block.insert(block.end(), kRawSignatureMagic, kRawSignatureMagic + kMagicSize);
  } else {
    block.assign(kTextSignatureBlockSize, 0);
    std::memcpy(block.data(), kTextSignatureMagic, kMagicSize);
    hex(signature, kSignatureValueSize, block.data() + kMagicSize);
    std::memcpy(block.data() + kMagicSize + 2 * kSignatureValueSize, kTextSignatureMagic,
                kMagicSize);
  }
  return result;
}

SignResult SignBuffer(SignatureKind kind, const DsaPrivateKey* key, const uint8_t* data,
                      size_t length, std::vector<uint8_t>& block) {
  // Written as a subtraction so the sum cannot overflow; length plus the block must stay within
  // 0xFFFFFFFF.
  if (length > kMaxFileSize - SignatureBlockSize(kind)) {
    return SignResult::Failed(SignStatus::TooLarge,
                              "the signed file would reach 4 GiB, more than the stub can read");
  }
  RangeDigest md5(kind);
  md5.Update(data, length);
  uint8_t digest[kDigestSize];
  md5.Finish(digest);
  return MakeSignatureBlock(kind, key, digest, block);
}

SignResult AppendSignatureBlock(SignatureKind kind, const DsaPrivateKey* key,
                                const char16_t* path) {
  const std::string name = ToUtf8(path);
  CUFile file;
  if (!file.OpenRead(path)) {
    return SignResult::Failed(SignStatus::FileUnreadable,
                              "cannot read " + name + ": " + FileErrorText(file.lastError),
                              file.lastError);
  }
  const uint32_t size = file.GetSize();
  // At least one byte is allocated, so an empty file still gets a buffer; nothrow turns an
  // allocation failure into OutOfMemory.
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
  if (!data) {
    return SignResult::Failed(SignStatus::OutOfMemory,
                              "cannot read " + name + ": not enough memory", kErrorNotEnoughMemory);
  }
  if (size != 0 && !file.Read(data.get(), size, nullptr)) {
    return SignResult::Failed(SignStatus::FileUnreadable,
                              "cannot read " + name + ": " + FileErrorText(file.lastError),
                              file.lastError);
  }
  // The read handle is closed before the same path is opened for writing.
  file.Close();

  std::vector<uint8_t> block;
  // Signing happens before the file is reopened, so a signing failure leaves the file as it was.
  SignResult result = SignBuffer(kind, key, data.get(), size, block);
  if (!result.ok()) return result;

  if (!file.Create(path)) {
    return SignResult::Failed(SignStatus::FileUnwritable,
                              "cannot write " + name + ": " + FileErrorText(file.lastError),
                              file.lastError);
  }
  // The original bytes are written back first and the block after them; a failure midway leaves a
  // shortened file, as the message says.
  if ((size != 0 && !file.Write(data.get(), size, nullptr)) ||
      !file.Write(block.data(), static_cast<uint32_t>(block.size()), nullptr)) {
    const Result code = file.lastError;
    return SignResult::Failed(
        SignStatus::FileUnwritable,
        "cannot write " + name + " (it is now incomplete): " + FileErrorText(code), code);
  }
  file.Close();
  return result;
}

}  // namespace sfx
