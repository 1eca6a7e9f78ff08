// The packaging tool's keys: PEM files read with the tool's messages and
// parsed by the signing side (signature/pem_keys.h), and the outcome of a
// signing step as a PackResult.
#pragma once

#include <string>
#include <vector>

#include "sfxpack/pack_result.h"
#include "signature/key_table.h"
#include "signature/sign.h"

namespace sfx::pack {

// A key table given at run time, in place of this build's built-in one.
using KeyTable = DsaPublicKey[kKeySlotCount];

// Reads the DSA private key in the PEM file at `path` (see
// ParseDsaPrivateKey). Returns ok; kReadFailed (the file cannot be read, or
// is a folder); kBadKey (more than 64 KiB, or not a usable key);
// kOutOfMemory. Messages start with "cannot read key file <path>: ".
PackResult LoadPrivateKey(const std::u16string& path, DsaPrivateKey& key);

// Reads four public keys (SubjectPublicKeyInfo PEM, `openssl pkey -pubout`)
// into a key table; an empty path leaves its slot empty (it accepts
// nothing). The key must have a 1024-bit p and a 160-bit q. Returns ok;
// kBadInput (more than four paths); kReadFailed; kBadKey; kOutOfMemory.
PackResult ReadPublicKeyTable(const std::vector<std::u16string>& paths, KeyTable& keys);

// The failure of a signing step, "cannot sign: <why>": kTooLarge,
// kOutOfMemory, or kBadKey for anything else (the key is not usable).
PackResult SigningFailure(const SignResult& signing);

}  // namespace sfx::pack
