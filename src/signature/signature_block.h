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
constexpr uint32_t kDigestSize = 16;          // MD5
constexpr uint32_t kSignatureHalfSize = 20;   // r or s, big-endian
constexpr uint32_t kSignatureValueSize = 40;  // r then s; also the block value buffer
constexpr uint32_t kRawSignatureBlockSize = 48;
constexpr uint32_t kTextSignatureBlockSize = 96;
constexpr uint32_t kTextDigestBlockSize = 48;
// The text blocks' closing magic starts at one of this many positions,
// counted down from size - 8.
constexpr uint32_t kTextScanPositions = 100;

extern const uint8_t kRawSignatureMagic[kMagicSize];   // "KVXSignd"
extern const uint8_t kTextSignatureMagic[kMagicSize];  // "KVXSignA"
extern const uint8_t kTextDigestMagic[kMagicSize];     // "KVX_MD5a"

// The block found at the end of a file.
struct SignatureBlock {
  SignatureKind kind = SignatureKind::RawSignature;
  uint32_t signedLength = 0;  // the block's offset: bytes 0 .. signedLength-1 are covered
  // The signature r|s or, for a text digest block, the digest in the first
  // 16 bytes (the other 24 are left as they were).
  uint8_t value[kSignatureValueSize] = {};
};

// Looks in the open `file` for a raw signature block, then a text signature
// block, then a text digest block; the first form found wins. Returns 0
// with `block` filled, or ERROR_SFX_SIGNATURE when no block is found
// (`block` is untouched then). Reads a few hundred bytes at most, never the
// signed range; moves the position and leaves it anywhere; never writes.
Result FindSignatureBlock(CGenFile& file, SignatureBlock& block);

// The same on the file at `path`, which it opens and closes again: `kind`,
// `signedLength` and `value` (the caller's 40 bytes, of which a text digest
// block fills the first 16) receive the block. Returns 0,
// ERROR_SFX_SIGNATURE (nothing is written then), or the CUFile's lastError
// when the file cannot be opened.
Result FindSignatureBlock(const char16_t* path, uint8_t value[kSignatureValueSize],
                          SignatureKind& kind, uint32_t& signedLength);

// The searches on an open file. Each returns 0 or ERROR_SFX_SIGNATURE and
// fills `value` and `signedLength` only on success. They move the file's
// position and leave it anywhere.
//
// Raw: the block ending at the end of the file, else the one ending in
// front of the certificate table that PE data directory 4 points to (32- or
// 64-bit header layout by the machine field; "MZ" or "ZM"; up to 7 zero
// bytes skipped).
Result LocateRawSignature(CGenFile& file, uint8_t value[kSignatureValueSize],
                          uint32_t& signedLength);

// The form of a text block: both magics, the hexadecimal text between them.
struct TextBlockForm {
  const uint8_t* magic;  // opens and closes the block
  uint32_t blockSize;    // magic, hexadecimal text, magic
  uint32_t valueSize;    // bytes the hexadecimal text decodes to
  // The scan stops at this match, counted from the highest; with fewer
  // matches the highest one is the closing magic.
  uint32_t closingMatch;
};

// Text signature block: "KVXSignA", 80 characters of r|s, "KVXSignA"; the
// third match from the top is the closing magic.
extern const TextBlockForm kTextSignatureForm;
// Text digest block: "KVX_MD5a", 32 characters of the digest, "KVX_MD5a";
// the highest match is the closing magic. Fills value[0..15].
extern const TextBlockForm kTextDigestForm;

// Text block of `form`: scans the 100 positions from size-8 down (never
// position 0) for the closing magic; the block ends with it and must begin
// with the magic too. The hexadecimal text decodes into `value`.
Result LocateTextBlock(CGenFile& file, const TextBlockForm& form,
                       uint8_t value[kSignatureValueSize], uint32_t& signedLength);

// Decodes `count` bytes from 2*count characters: each pair goes through
// strtoul in base 16 and the low 8 bits of the result are the byte. Letters
// of either case are accepted; other characters are not validated and give
// whatever strtoul makes of the pair.
void DecodeHexPairs(const uint8_t* text, uint32_t count, uint8_t* out);

}  // namespace sfx
