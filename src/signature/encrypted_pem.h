// Encrypted private keys in the two PEM forms OpenSSL writes, opened with
// a pass phrase (for signature/pem_keys.h):
//
//   traditional  "BEGIN DSA PRIVATE KEY" with the headers
//                "Proc-Type: 4,ENCRYPTED" and "DEK-Info: <cipher>,<iv in hex>"
//                (`openssl dsa -aes256`); the key is derived from the pass
//                phrase and the first 8 bytes of the IV by one round of MD5
//                (OpenSSL's EVP_BytesToKey);
//   PKCS#8       "BEGIN ENCRYPTED PRIVATE KEY", an EncryptedPrivateKeyInfo
//                under PBES2 (`openssl pkey -aes256`, `openssl pkcs8
//                -topk8`): PBKDF2 with HMAC-SHA-1/224/256/384/512, or scrypt.
//
// Ciphers, in CBC mode with PKCS#7 padding: AES-128, AES-192, AES-256,
// DES-EDE3 and DES. The older PKCS#8 schemes (PKCS#5 v1.5, PKCS#12) are not
// read.
#pragma once

#include <cryptopp/secblock.h>

#include <string_view>

#include "signature/sign.h"

namespace sfx {

// The headers of a traditional PEM block: whether "Proc-Type: 4,ENCRYPTED"
// is among them. `body` is the text between the BEGIN and END lines.
bool TraditionalPemIsEncrypted(std::string_view body);

// Decrypts the body of an encrypted traditional PEM block (headers, blank
// line, base64) into `der`. Returns Ok; PassphraseWrong (the padding or the
// DER structure of the result is wrong: a wrong pass phrase or damaged
// data); KeyInvalid (headers missing or malformed, a cipher not listed
// above); OutOfMemory. Messages give only the reason.
SignResult DecryptTraditionalPem(std::string_view body, std::string_view passphrase,
                                 CryptoPP::SecByteBlock& der);

// Decrypts an EncryptedPrivateKeyInfo (the DER of an "ENCRYPTED PRIVATE KEY"
// block) into the DER of its PrivateKeyInfo. Results as above; KeyInvalid
// also for a scheme, key derivation or cipher not listed above.
SignResult DecryptPkcs8(const CryptoPP::SecByteBlock& encrypted, std::string_view passphrase,
                        CryptoPP::SecByteBlock& der);

}  // namespace sfx
