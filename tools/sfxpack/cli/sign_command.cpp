// sfxpack sign: a raw signature, text signature or text digest block
// appended to one file.

#include "common/u16.h"
#include "sfxpack/cli/command.h"
#include "sfxpack/cli/signing_key.h"
#include "sfxpack/host.h"
#include "sfxpack/texts.h"
#include "sfxpack/file_signing.h"

namespace sfx::pack {
namespace {

// Filled by the option parser through SignCommand::Declare. With an empty output, an external
// signer's files are named after the input file.
struct SignOptions {
  std::u16string file, keyPath, output;
  PassphraseSource passphrase;
  KeySignerOptions keySigner;
  bool text = false, digest = false;
};

// Checks run in a fixed order before any key is loaded: the exclusive flags, the key options, a
// piped file, then the claim on stdout. Each check returns a non-negative exit code to stop, and a
// negative value to go on.
int Sign(Console& console, const SignOptions& options) {
  if (options.text && options.digest)
    return console.UsageError("sign", "--text and --digest exclude each other");
  const int keyChecked =
      CheckSigningKey(console, "sign", options.keyPath, options.keySigner, !options.digest);
  if (keyChecked >= 0) return keyChecked;
  const bool keyGiven = !options.keyPath.empty() || !options.keySigner.command.empty();
  const SignatureKind kind = options.text     ? SignatureKind::TextSignature
                             : options.digest ? SignatureKind::TextDigest
                                              : SignatureKind::RawSignature;
  const int piped = RefusePipe(console, options.file, "the file to sign");
  if (piped >= 0) return piped;
  const int stdoutChecked = console.TakeStdout("sign", options.output);
  if (stdoutChecked >= 0) return stdoutChecked;
  DsaPrivateKey key;
  // Without a key option the key stays unloaded and SignFile gets a null key.
  if (keyGiven) {
    const PackResult loaded =
        LoadSigningKey(options.keyPath, options.passphrase, options.keySigner,
                       options.output.empty() ? options.file : options.output, key);
    if (!loaded.ok()) return console.Report(loaded);
  }
  std::u16string written;
  const PackResult signedFile =
      SignFile(options.file, kind, keyGiven ? &key : nullptr, options.output, &written);
  if (signedFile.ok()) {
    console.Out("signed " + Quoted(options.file) +
                (written == options.file ? std::string() : " into " + OutputText(written)) +
                ": appended a " + KindName(kind) + " block\n");
    DsaPublicKey publicKey;
    // The key line is a detail, skipped for digests and when the public half cannot be derived. A
    // key outside this build's slots is still described, as being in none of them.
    if (keyGiven && !options.digest && PublicHalf(key, publicKey)) {
      const int slot = FindKeySlot(key);
      console.Detail("key           " + KeyFingerprint(publicKey) +
                     (slot >= 0 ? ", key slot " + std::to_string(slot) + " of this build's keys"
                                : ", in none of this build's key slots") +
                     (DemoKeySlot(publicKey) >= 0 ? " (a DEMO key)" : "") + "\n");
    }
  }
  // Either way, the exit code comes from the result, after any success lines.
  return console.Report(signedFile);
}

class SignCommand : public Command {
 public:
  void Declare(CLI::App* app, ParseState& state) override {
    AddOperand(app, "FILE", options_.file);
    AddText(app, state, "--key", "PRIVATE.pem", "the DSA private key (encrypted or not)",
            options_.keyPath);
    AddPassphraseOptions(app, state, options_.passphrase);
    AddKeySignerOptions(app, state, options_.keySigner);
    AddFlag(app, "--text", "append a text signature block", options_.text);
    AddFlag(app, "--digest", "append a text digest block", options_.digest);
    AddText(app, state, "-o,--output", "OUTPUT",
            "write the signed file here and leave FILE as it is", options_.output);
  }
  int Run(Console& console) override {
    // An empty FILE operand is a usage error before any option is checked.
    if (options_.file.empty()) return console.UsageError("sign", "which file?");
    return Sign(console, options_);
  }

 private:
  SignOptions options_;
};

}  // namespace

std::unique_ptr<Command> MakeSignCommand() { return std::make_unique<SignCommand>(); }

}  // namespace sfx::pack
