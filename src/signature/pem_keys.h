// DSA keys read from PEM text as OpenSSL writes it: private keys for the
// signing side, public keys for a key table given at run time. Both must
// have the stub's sizes, a 1024-bit p and a 160-bit q.
#pragma once

#include <string_view>

#include "signature/key_table.h"
#include "signature/sign.h"

namespace sfx {

// Reads a DSA private key from a PEM file: PKCS#8 ("BEGIN PRIVATE KEY",
// `openssl genpkey`) or the traditional form ("BEGIN DSA PRIVATE KEY"),
// unencrypted (an encrypted one is refused). On failure the message reads "cannot read key file
// <path>: <why>"; the status is KeyUnreadable (with the file object's code), KeyInvalid or
// OutOfMemory.
SignResult ReadDsaPrivateKey(const char16_t* path, DsaPrivateKey& key);

// The same for PEM text in memory; the message gives only the reason.
// Besides the sizes it checks that q divides p-1, that g has order q, that
// x lies in 1 .. q-1 and that a given y belongs to x.
// An encrypted key is refused (KeyInvalid, "the key is encrypted ...").
SignResult ParseDsaPrivateKey(std::string_view pem, DsaPrivateKey& key);

// The same for a key that may be encrypted (signature/encrypted_pem.h):
// "BEGIN ENCRYPTED PRIVATE KEY" (PKCS#8, PBES2) or "BEGIN DSA PRIVATE KEY"
// with "Proc-Type: 4,ENCRYPTED", opened with `passphrase` (its bytes as
// given; an unencrypted key ignores it). A phrase that does not open the
// key gives PassphraseWrong; an encryption not supported, KeyInvalid. The
// decrypted key material is wiped from memory once parsed.
SignResult ParseDsaPrivateKey(std::string_view pem, std::string_view passphrase,
                              DsaPrivateKey& key);

// Whether the private key in `pem` is encrypted (and so needs a pass
// phrase); false also when it holds no private key.
bool IsEncryptedPrivateKey(std::string_view pem);

// Reads a DSA public key from PEM text in the SubjectPublicKeyInfo form
// (`openssl pkey -pubout`, "BEGIN PUBLIC KEY") into a key table entry.
// Besides the sizes it checks that g and y lie below p. Returns Ok or
// KeyInvalid; the message gives only the reason.
SignResult ParseDsaPublicKey(std::string_view pem, DsaPublicKey& key);

}  // namespace sfx
