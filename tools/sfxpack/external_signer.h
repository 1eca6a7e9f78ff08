// Keys that never leave a token: the stub's DSA signatures made by an
// outside command (a hardware token's tool, a signing service's client)
// that holds the private key, with only the public key at hand here.
//
// For every signature block the command is run once through the system's
// command interpreter, one run at a time however many threads sign, with
// these variables added to its environment:
//   SFXPACK_DIGEST           a file holding the 16 bytes of the MD5 digest
//                            to sign (binary; the digest as the stub reads
//                            it: one 128-bit big-endian integer, neither
//                            hashed again nor truncated)
//   SFXPACK_DIGEST_HEX       the same 16 bytes as 32 lower-case hex digits
//   SFXPACK_SIGNATURE        the file the command writes the signature to:
//                            DER (SEQUENCE of the INTEGERs r and s, what
//                            `openssl pkeyutl -sign` writes) or 40 bytes,
//                            r then s, 20 each, big-endian
//   SFXPACK_PUBLIC_KEY       the public key file as given
//   SFXPACK_KEY_FINGERPRINT  "SHA256:" and the hex SHA-256 of the public
//                            key (see KeyFingerprint), to pick the key by
//   SFXPACK_KEY_SLOT         the slot of this build's key table that holds
//                            the public key (0 to 3), empty for none
// The command must exit with 0. Its output joins this tool's messages. The
// two files lie beside the output (in the temporary folder when the output
// is the standard output) and are gone after each run. Every signature is
// checked against the public key before it is used: a wrong one (another
// key, another digest) fails the signing step, so nothing is written.
#pragma once

#include <string>

#include "sfxpack/pack_result.h"
#include "signature/sign.h"

namespace sfx::pack {

// Makes `key` a key held elsewhere: p, q, g and y from the public key in
// the PEM file at `publicKeyPath` (SubjectPublicKeyInfo, as
// `openssl pkey -pubout` writes it; 1024-bit p, 160-bit q), no x, and a
// signer that runs `command` as above, with its files named after `output`
// (see TemporaryName). Returns ok; kReadFailed, kBadKey or kOutOfMemory for
// the public key file. Signing failures come later, from the signing step,
// as kSignerFailed: "the key signer ..." saying what the command did wrong.
PackResult MakeExternalKey(const std::u16string& command, const std::u16string& publicKeyPath,
                           const std::u16string& output, DsaPrivateKey& key);

// The 40-byte r || s of a signature the signer wrote: DER, or already 40
// bytes of r and s. DER is strict where it matters (one SEQUENCE of two
// positive INTEGERs of at most 20 value bytes, nothing behind it) and
// lenient about a needless leading zero. False for anything else.
bool ParseSignerSignature(const std::string& bytes, uint8_t signature[kSignatureValueSize]);

}  // namespace sfx::pack
