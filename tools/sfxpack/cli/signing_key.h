// The key a signing command signs with: a private key file (--key, with
// its pass phrase options), or a key that never leaves a token or a signing
// service (--key-signer COMMAND with --public-key PUBLIC.pem; see
// sfxpack/external_signer.h for the command's side).
#pragma once

#include <string>

#include "sfxpack/cli/console.h"
#include "sfxpack/cli/options.h"
#include "signature/sign.h"

namespace sfx::pack {

struct KeySignerOptions {
  std::u16string command;        // --key-signer
  std::u16string publicKeyPath;  // --public-key
};

// Adds --key-signer and --public-key.
void AddKeySignerOptions(CLI::App* app, ParseState& state, KeySignerOptions& options);

// Checks how the key is given: --key and --key-signer exclude each other,
// --key-signer needs --public-key and --public-key needs --key-signer;
// neither is an error when `required`. Returns -1 to go on, or the exit
// code of a wrong command line.
int CheckSigningKey(const Console& console, const std::string& command,
                    const std::u16string& keyPath, const KeySignerOptions& signer, bool required);

// Makes `key` from the private key file `keyPath` with `passphrase`, or,
// with --key-signer, from the public key and the signer command, whose
// files are named after `output` (see MakeExternalKey).
PackResult LoadSigningKey(const std::u16string& keyPath, const PassphraseSource& passphrase,
                          const KeySignerOptions& signer, const std::u16string& output,
                          DsaPrivateKey& key);

}  // namespace sfx::pack
