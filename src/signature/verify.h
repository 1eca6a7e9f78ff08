// Verification of a file against its signature or digest block
// (signature/signature_block.h): MD5 of the signed range, DSA over the
// built-in key table (signature/key_table.h).
//
// Raw signature blocks sign the MD5 of every byte in front of the block;
// text signature and text digest blocks cover only the printable bytes
// (0x20 to 0x7F) in front of it, so line ends, tabs and bytes from 0x80 up
// may change without breaking them.
#pragma once

#include <cstdint>

#include "common/result_codes.h"
#include "signature/key_table.h"
#include "signature/signature_block.h"

namespace sfx {

// The kinds of block a caller accepts.
enum class VerifyMode : uint32_t {
  SignatureRequired = 2,  // TextSignature or RawSignature
  DigestRequired = 3,     // TextDigest
};

// Checks the open `file` against `block`, which FindSignatureBlock found on
// this same object, so that the bytes checked are the bytes the block was
// found behind. The mode is tested first: a kind that `mode` does not accept
// fails with ERROR_SFX_SIGNATURE before any byte is digested. Raw signature
// blocks are tried against key slots 1, 0 and 2 (never 3); text signature
// blocks against slots 1, 3, 0 and 2; a text digest block is compared with
// the digest of the printable bytes. Returns 0 when the file passes;
// ERROR_SFX_SIGNATURE for a kind that `mode` does not accept, a digest
// mismatch or a signature that no tried slot accepts; ERROR_SFX_DATA when
// the signed range cannot be read whole; 8 when the read buffer cannot be
// had. The range is streamed from the start in pieces of up to 1 MiB
// through one buffer; the position is left anywhere.
Result VerifySignedFile(CGenFile& file, const SignatureBlock& block, VerifyMode mode);

// The same with the public keys of `keys` in place of this build's key
// table (see the path form below).
Result VerifySignedFile(CGenFile& file, const SignatureBlock& block, VerifyMode mode,
                        const DsaPublicKey (&keys)[kKeySlotCount], int* acceptedSlot);

// Opens the file at `path`, finds its block and checks everything in front
// of it on that one open file, as VerifySignedFile does. Returns 0 when the
// file passes; ERROR_SFX_SIGNATURE for no block, a kind
// that `mode` does not accept, a digest mismatch or a signature that no
// tried slot accepts; ERROR_SFX_DATA when the signed range cannot be read
// whole; 8 when the read buffer cannot be had; the CUFile's lastError when
// the file cannot be opened. The signed range is streamed in pieces of up
// to 1 MiB, also for the text blocks, so no buffer of its size is needed.
// Keeps nothing open.
Result VerifyFileSignature(VerifyMode mode, const char16_t* path);

// The same check with the public keys of `keys` in place of this build's
// key table, in the same slots and slot orders (the packaging tool checks
// setups made for a stub built with other keys). A slot whose key is all
// zeros accepts nothing. `acceptedSlot`, when not null, receives the slot
// whose key accepted the signature, or -1 (also for a text digest block).
// The one-argument form above is this with kPublicKeyTable.
Result VerifyFileSignature(VerifyMode mode, const char16_t* path,
                           const DsaPublicKey (&keys)[kKeySlotCount], int* acceptedSlot);

// DSA verification (FIPS 186-2 arithmetic, 1024-bit p, 160-bit q) of the
// 40-byte `signature` (r then s, big-endian) over the `digestLength` bytes at
// `digest`, read as one big-endian integer, neither truncated nor reduced,
// with the key in `keySlot` (0 to 3). Returns 0 or ERROR_SFX_SIGNATURE
// (also for a slot out of range). r and s outside 1 .. q-1 are refused
// before any exponentiation.
Result VerifyDsaSignature(const uint8_t* digest, uint32_t digestLength,
                          const uint8_t signature[kSignatureValueSize], uint32_t keySlot);

// The same with the public key `key` itself.
Result VerifyDsaSignature(const uint8_t* digest, uint32_t digestLength,
                          const uint8_t signature[kSignatureValueSize], const DsaPublicKey& key);

// Writes the MD5 of the first `length` bytes of the file at `path` into
// `digest` (16 bytes, zero unless the call succeeds). A `length` of 0 or
// less stands for all but the last -`length` bytes. Reads up to 1 MiB at a
// time into one buffer. Returns 0; ERROR_SFX_DATA when the range lies
// outside the file or cannot be read whole; 8 when the buffer cannot be
// had; the CUFile's lastError when the file cannot be opened.
Result DigestFilePrefix(const char16_t* path, uint8_t digest[kDigestSize], int32_t length);

// Writes into `digest` the MD5 of the printable bytes (0x20 to 0x7F) among
// the `length` bytes at `data`, in their order; all others are dropped.
// Nothing copied gives the digest of the empty string. Returns 0: the
// printable bytes are gathered in a fixed buffer, so nothing is allocated
// that could fail (8, ERROR_NOT_ENOUGH_MEMORY, is never returned).
Result DigestPrintable(uint32_t length, uint8_t digest[kDigestSize], const uint8_t* data);

}  // namespace sfx
