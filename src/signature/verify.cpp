#include "signature/verify.h"

#include <cryptopp/integer.h>
#include <cryptopp/modarith.h>
#include <cryptopp/nbtheory.h>

#include <cstring>
#include <memory>
#include <new>

#include "fileobj/file_objects.h"
#include "signature/key_table.h"
#include "signature/range_digest.h"

namespace sfx {
namespace {

using CryptoPP::Integer;

// The signed range is read in pieces of this size: large reads keep the
// number of system calls (each one a round trip through the emulation
// layer under Wine) small; the digest does not depend on it.
constexpr uint32_t kDigestPiece = 1024 * 1024;

// Slot orders, first tried first. Slot 3 signs text blocks only.
constexpr uint32_t kRawSignatureSlots[] = {1, 0, 2};
constexpr uint32_t kTextSignatureSlots[] = {1, 3, 0, 2};

bool ModeAccepts(VerifyMode mode, SignatureKind kind) {
  switch (mode) {
    case VerifyMode::SignatureRequired:
      return kind == SignatureKind::TextSignature || kind == SignatureKind::RawSignature;
    case VerifyMode::DigestRequired:
      return kind == SignatureKind::TextDigest;
  }
  return false;
}

// Digests the first `length` bytes of the open file (all bytes or the
// printable ones, by `kind`), up to kDigestPiece at a time through one
// buffer. Every read must deliver its bytes: a file that shrank since its
// size was taken does not pass. 8 when the buffer cannot be had.
Result DigestOpenFile(CGenFile& file, uint32_t length, SignatureKind kind,
                      uint8_t digest[kDigestSize]) {
  const uint32_t capacity = length < kDigestPiece ? (length == 0 ? 1 : length) : kDigestPiece;
  const std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[capacity]);
  if (!buffer) return kErrorNotEnoughMemory;
  if (file.Seek(0, kSeekFromStart) != 0) return ERROR_SFX_DATA;
  RangeDigest md5(kind);
  uint32_t remaining = length;
  while (remaining != 0) {
    const uint32_t piece = remaining < capacity ? remaining : capacity;
    if (!file.Read(buffer.get(), piece, nullptr)) return ERROR_SFX_DATA;
    md5.Update(buffer.get(), piece);
    remaining -= piece;
  }
  md5.Finish(digest);
  return kSuccess;
}

// The digest of the signed range [0, signedLength) of `file`. A raw
// signature block's range is counted like DigestFilePrefix counts it, so a
// signed length of 0 covers the whole file, block included; but the length
// stays unsigned, so that a range beyond 2 GiB is not read as "all but the
// last bytes". The text blocks' range is exactly the signed length.
Result DigestSignedRange(CGenFile& file, uint32_t signedLength, SignatureKind kind,
                         uint8_t digest[kDigestSize]) {
  const uint32_t size = file.GetSize();
  if (kind == SignatureKind::RawSignature && signedLength == 0) signedLength = size;
  if (signedLength > size) return ERROR_SFX_DATA;
  return DigestOpenFile(file, signedLength, kind, digest);
}

template <size_t N>
Result TrySlots(const uint8_t digest[kDigestSize], const uint8_t signature[kSignatureValueSize],
                const uint32_t (&slots)[N], const DsaPublicKey (&keys)[kKeySlotCount],
                int* acceptedSlot) {
  Result result = ERROR_SFX_SIGNATURE;
  for (uint32_t slot : slots) {
    result = VerifyDsaSignature(digest, kDigestSize, signature, keys[slot]);
    if (result == kSuccess) {
      if (acceptedSlot != nullptr) *acceptedSlot = static_cast<int>(slot);
      break;
    }
  }
  return result;
}

Integer FromBigEndian(const uint8_t* bytes, size_t count) {
  return count == 0 ? Integer::Zero() : Integer(bytes, count);
}

}  // namespace

Result VerifyDsaSignature(const uint8_t* digest, uint32_t digestLength,
                          const uint8_t signature[kSignatureValueSize], uint32_t keySlot) {
  if (keySlot >= kKeySlotCount) return ERROR_SFX_SIGNATURE;
  return VerifyDsaSignature(digest, digestLength, signature, kPublicKeyTable[keySlot]);
}

Result VerifyDsaSignature(const uint8_t* digest, uint32_t digestLength,
                          const uint8_t signature[kSignatureValueSize], const DsaPublicKey& key) {
  if (signature == nullptr || (digest == nullptr && digestLength != 0)) return ERROR_SFX_SIGNATURE;
  try {
    const Integer q = FromBigEndian(key.q, sizeof key.q);
    const size_t half = q.ByteCount();
    if (2 * half != kSignatureValueSize) return ERROR_SFX_SIGNATURE;
    const Integer p = FromBigEndian(key.p, sizeof key.p);
    const Integer e = FromBigEndian(digest, digestLength);
    const Integer r = FromBigEndian(signature, half);
    const Integer s = FromBigEndian(signature + half, half);
    if (r >= q || r.IsZero() || s >= q || s.IsZero()) return ERROR_SFX_SIGNATURE;

    const Integer w = s.InverseMod(q);
    const Integer u1 = a_times_b_mod_c(e, w, q);
    const Integer u2 = a_times_b_mod_c(r, w, q);
    const CryptoPP::MontgomeryRepresentation mont(p);
    const Integer g = mont.ConvertIn(FromBigEndian(key.g, sizeof key.g));
    const Integer y = mont.ConvertIn(FromBigEndian(key.y, sizeof key.y));
    const Integer v = mont.ConvertOut(mont.CascadeExponentiate(g, u1, y, u2)) % q;
    return v == r ? kSuccess : ERROR_SFX_SIGNATURE;
  } catch (...) {
    // Crypto++ reports bad arithmetic input and exhausted memory by
    // exceptions; none of them may leave the check as anything but a refusal.
    return ERROR_SFX_SIGNATURE;
  }
}

Result DigestFilePrefix(const char16_t* path, uint8_t digest[kDigestSize], int32_t length) {
  std::memset(digest, 0, kDigestSize);
  CUFile file;
  if (!file.OpenRead(path)) return file.lastError;
  const int64_t size = file.GetSize();
  int64_t count = length;
  if (count <= 0) {
    count += size;
    if (count < 0) return ERROR_SFX_DATA;
  }
  if (count > size) return ERROR_SFX_DATA;
  const Result result =
      DigestOpenFile(file, static_cast<uint32_t>(count), SignatureKind::RawSignature, digest);
  file.Close();
  return result;
}

Result DigestPrintable(uint32_t length, uint8_t digest[kDigestSize], const uint8_t* data) {
  RangeDigest md5(SignatureKind::TextDigest);
  md5.Update(data, length);
  md5.Finish(digest);
  return kSuccess;
}

Result VerifyFileSignature(VerifyMode mode, const char16_t* path) {
  return VerifyFileSignature(mode, path, kPublicKeyTable, nullptr);
}

Result VerifyFileSignature(VerifyMode mode, const char16_t* path,
                           const DsaPublicKey (&keys)[kKeySlotCount], int* acceptedSlot) {
  if (acceptedSlot != nullptr) *acceptedSlot = -1;
  CUFile file;
  if (!file.OpenRead(path)) return file.lastError;
  SignatureBlock block;
  const Result found = FindSignatureBlock(file, block);
  if (found != kSuccess) return found;
  return VerifySignedFile(file, block, mode, keys, acceptedSlot);
}

Result VerifySignedFile(CGenFile& file, const SignatureBlock& block, VerifyMode mode) {
  return VerifySignedFile(file, block, mode, kPublicKeyTable, nullptr);
}

Result VerifySignedFile(CGenFile& file, const SignatureBlock& block, VerifyMode mode,
                        const DsaPublicKey (&keys)[kKeySlotCount], int* acceptedSlot) {
  if (acceptedSlot != nullptr) *acceptedSlot = -1;
  if (!ModeAccepts(mode, block.kind)) return ERROR_SFX_SIGNATURE;

  uint8_t digest[kDigestSize];
  const Result result = DigestSignedRange(file, block.signedLength, block.kind, digest);
  if (result != kSuccess) return result;
  switch (block.kind) {
    case SignatureKind::RawSignature:
      return TrySlots(digest, block.value, kRawSignatureSlots, keys, acceptedSlot);
    case SignatureKind::TextSignature:
      return TrySlots(digest, block.value, kTextSignatureSlots, keys, acceptedSlot);
    case SignatureKind::TextDigest:
      return std::memcmp(digest, block.value, kDigestSize) == 0 ? kSuccess : ERROR_SFX_SIGNATURE;
  }
  return ERROR_SFX_SIGNATURE;
}

}  // namespace sfx
