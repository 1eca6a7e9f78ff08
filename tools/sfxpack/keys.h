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

// Where the pass phrase of an encrypted private key comes from, the first
// one given first: the first line of `file` (without its line end), the
// environment variable `environment`, or, with `terminal`, a prompt on the
// terminal when there is one. Never from the command line, where other
// users and the shell's history would see it.
struct PassphraseSource {
  std::u16string file;
  std::u16string environment;  // the variable's name
  bool terminal = false;
};

// Reads the DSA private key in the PEM file at `path` (see
// ParseDsaPrivateKey); an encrypted key is opened with the pass phrase from
// `passphrase`, which is asked for only then and wiped from memory once the
// key is read. Returns ok; kReadFailed (the key file or the pass phrase file
// cannot be read, the environment variable is not set, the terminal fails);
// kBadKey (more than 64 KiB, not a usable key, encrypted and no pass phrase
// to be had, a wrong pass phrase, an empty one from a file or variable);
// kOutOfMemory. Messages start with "cannot read key file <path>: " and
// never hold the pass phrase.
PackResult LoadPrivateKey(const std::u16string& path, DsaPrivateKey& key,
                          const PassphraseSource& passphrase = {});

// Reads four public keys (SubjectPublicKeyInfo PEM, `openssl pkey -pubout`)
// into a key table; an empty path leaves its slot empty (it accepts
// nothing). The key must have a 1024-bit p and a 160-bit q. Returns ok;
// kBadInput (more than four paths); kReadFailed; kBadKey; kOutOfMemory.
PackResult ReadPublicKeyTable(const std::vector<std::u16string>& paths, KeyTable& keys);

// The public half of `key` as a key-table slot holds it. False when a value
// does not fit its field (not a key the stub could hold).
bool PublicHalf(const DsaPrivateKey& key, DsaPublicKey& publicKey);

// The key's fingerprint: "SHA256:" and the lower-case hex SHA-256 of its
// SubjectPublicKeyInfo in DER, the same bytes as
//   openssl pkey -pubin -in KEY.pem -outform DER | sha256sum
// An all-zero (empty) slot gives "empty".
std::string KeyFingerprint(const DsaPublicKey& key);

// The slot of keys/demo whose public key is `key`, or -1. The demo keys'
// private halves are published with this tool: a setup they sign proves
// nothing.
int DemoKeySlot(const DsaPublicKey& key);

// Whether the executable image `image` holds `key` as a slot of its key
// table (p, q, g and y back to back, as the stub is built with them). An
// image whose data an executable packer compressed holds no readable table;
// for it this answers false.
bool ImageHoldsKey(const uint8_t* image, size_t size, const DsaPublicKey& key);

// The failure of a signing step, "cannot sign: <why>": kTooLarge,
// kOutOfMemory, kSignerFailed (the signer of a key held elsewhere gave no
// usable signature), or kBadKey for anything else (the key is not usable).
PackResult SigningFailure(const SignResult& signing);

}  // namespace sfx::pack
