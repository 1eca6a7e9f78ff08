/*
 * Declares, checks and loads the key a signing command uses: a private key file, or an external
 * signer command with its public key. Callers run CheckSigningKey first and load the key only when
 * it returns -1.
 */
#include "sfxpack/cli/signing_key.h"

#include "sfxpack/external_signer.h"
#include "sfxpack/keys.h"

namespace sfx::pack {

void AddKeySignerOptions(CLI::App* app, ParseState& state, KeySignerOptions& options) {
  AddText(app, state, "--key-signer", "COMMAND",
          "sign with a key held elsewhere (a token, a signing service) in place of --key: "
          "COMMAND signs each digest (see below)",
          options.command);
  AddText(app, state, "--public-key", "PUBLIC.pem",
          "the public key of the --key-signer's key: every signature is checked with it",
          options.publicKeyPath);
}

int CheckSigningKey(const Console& console, const std::string& command,
                    const std::u16string& keyPath, const KeySignerOptions& signer, bool required) {
  // The exclusion is tested first, so --key with --key-signer reports that even when --public-key
  // is also missing.
  if (!keyPath.empty() && !signer.command.empty())
    return console.UsageError(command, "--key and --key-signer exclude each other");
  if (!signer.command.empty() && signer.publicKeyPath.empty()) {
    return console.UsageError(command,
                              "--key-signer needs --public-key, the public half of its key");
  }
  if (signer.command.empty() && !signer.publicKeyPath.empty())
    return console.UsageError(command, "--public-key belongs to --key-signer");
  // With required false, giving no key at all passes, and the caller goes on without one.
  if (required && keyPath.empty() && signer.command.empty())
    return console.UsageError(command, "--key is required");
  return -1;
}

PackResult LoadSigningKey(const std::u16string& keyPath, const PassphraseSource& passphrase,
                          const KeySignerOptions& signer, const std::u16string& output,
                          DsaPrivateKey& key) {
  // The signer branch is taken first; CheckSigningKey has already ruled out both being set.
  if (!signer.command.empty())
    return MakeExternalKey(signer.command, signer.publicKeyPath, output, key);
  return LoadPrivateKey(keyPath, key, passphrase);
}

}  // namespace sfx::pack
