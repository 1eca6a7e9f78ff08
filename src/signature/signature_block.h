// Signature and digest blocks at the end of a file, and the search that
// finds them.
//
// A checked file carries one block near its end; the signed length S is the
// file offset of the block's first byte, and the block's signature or digest
// covers bytes 0 .. S-1. Three forms:
//
//   raw signature block, 48 bytes:  r (20, big-endian) | s (20) | "KVXSignd"
//       at the very end of the file, or in front of the PE attribute
//       certificate table with at most 7 zero bytes between them;
//   text signature block, 96 bytes: "KVXSignA" | 80 hex characters of r, s |
//       "KVXSignA", with at most 99 bytes behind it;
//   text digest block, 48 bytes:    "KVX_MD5a" | 32 hex characters of the MD5
//       digest | "KVX_MD5a", with at most 99 bytes behind it.
//
// The signatures are checked by signature/verify.h; signature/sign.h makes
// the blocks.
#pragma once

#include <cstdint>

#include "fileobj/file_objects.h"
#include "common/result_codes.h"

namespace sfx {

// The kind of block the search found.
enum class SignatureKind : uint32_t {
  TextSignature = 0,
  RawSignature = 1,
  TextDigest = 2,
};

constexpr uint32_t kMagicSize = 8;
constexpr uint32_t kDigestSize = 16;            // MD5
constexpr uint32_t kSignatureHalfSize = 20;     // r or s, big-endian
constexpr uint32_t kSignatureValueSize = 40;    // r then s; also the block value buffer
constexpr uint32_t kRawSignatureBlockSize = 48;
constexpr uint32_t kTextSignatureBlockSize = 96;
constexpr uint32_t kTextDigestBlockSize = 48;
// The text blocks' closing magic starts at one of this many positions,
// counted down from size - 8.
constexpr uint32_t kTextScanPositions = 100;

extern const uint8_t kRawSignatureMagic[kMagicSize];   // "KVXSignd"
extern const uint8_t kTextSignatureMagic[kMagicSize];  // "KVXSignA"
extern const uint8_t kTextDigestMagic[kMagicSize];     // "KVX_MD5a"

// Opens the file at `path` and looks for a raw signature block, then a text
// signature block, then a text digest block; the first form found wins.
// Returns 0 when a block was found: `kind` receives its kind, `signedLength`
// the block's offset, and `value` (the caller's 40 bytes) the signature r|s
// or, for a text digest block, the digest in its first 16 bytes (the other
// 24 bytes are left as they were). Returns ERROR_SFX_SIGNATURE when no block
// is found (nothing is written then), or the CUFile's lastError when the
// file cannot be opened. Never writes to the file; closes it before it
// returns.
Result FindSignatureBlock(const char16_t* path, uint8_t value[kSignatureValueSize],
                          SignatureKind& kind, uint32_t& signedLength);

// The three searches on an open file. Each returns 0 or
// ERROR_SFX_SIGNATURE and fills `value` and `signedLength` only on success.
// They move the file's position and leave it anywhere.
//
// Raw: the block ending at the end of the file, else the one ending in
// front of the certificate table that PE data directory 4 points to (32- or
// 64-bit header layout by the machine field; "MZ" or "ZM"; up to 7 zero
// bytes skipped).
Result LocateRawSignature(CUFile& file, uint8_t value[kSignatureValueSize], uint32_t& signedLength);

// Text signature: scans the 100 positions from size-8 down (never position
// 0) for "KVXSignA"; the third match, or else the first (highest), is the
// closing magic, and the block starts 88 bytes below it.
Result LocateTextSignature(CUFile& file, uint8_t value[kSignatureValueSize], uint32_t& signedLength);

// Text digest: the highest "KVX_MD5a" among the same 100 positions is the
// closing magic; the block starts 40 bytes below it. Fills value[0..15].
Result LocateTextDigest(CUFile& file, uint8_t value[kSignatureValueSize], uint32_t& signedLength);

// Decodes `count` bytes from 2*count characters: each pair goes through
// strtoul in base 16 and the low 8 bits of the result are the byte. Letters
// of either case are accepted; other characters are not validated and give
// whatever strtoul makes of the pair.
void DecodeHexPairs(const uint8_t* text, uint32_t count, uint8_t* out);

}  // namespace sfx
