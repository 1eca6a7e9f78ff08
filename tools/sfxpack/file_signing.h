// Signing one file: the block that `sfxpack sign` appends.
#pragma once

#include <string>

#include "sfxpack/pack_result.h"
#include "signature/sign.h"
#include "signature/signature_block.h"

namespace sfx::pack {

// Appends a block of `kind` covering the whole file at `path`:
//   RawSignature   the raw signature block right behind the bytes;
//   TextSignature  CR LF and a text signature block (upper-case hex); the
//                  file must be plain text (see CheckText);
//   TextDigest     CR LF and a text digest block (`key` may be null).
// The signed file is written to a temporary file beside its target and
// renamed over it when complete, so a failure leaves the target as it was.
// The target is `path` itself, or `output` when that is given and is not
// the file at `path` (by identity: another path to it or a hard link signs
// `path` in place); `path` is then only read. An `output` that is a folder
// is refused (kWriteFailed) before anything is read. `written`, when not
// null, receives the path of the target. A file that already carries a
// block of any kind is refused (kBadInput), as is an empty file for a raw
// block (a signed length of 0 would stand for the whole file, so the block
// could never verify), and one that would reach 4 GiB (kTooLarge). Returns
// ok, kBadInput, kReadFailed, kWriteFailed, kTooLarge, kBadKey or
// kOutOfMemory.
PackResult SignFile(const std::u16string& path, SignatureKind kind, const DsaPrivateKey* key,
                    const std::u16string& output = {}, std::u16string* written = nullptr);

}  // namespace sfx::pack
