// sfxpack codesign: a code signature by an outside signer on a built
// setup, with the raw signature kept valid.

#include "common/u16.h"
#include "sfxpack/cli/command.h"
#include "sfxpack/cli/signing_key.h"
#include "sfxpack/host.h"
#include "sfxpack/texts.h"
#include "sfxpack/code_signing.h"
#include "sfxpack/output_file.h"

namespace sfx::pack {
namespace {

// Accepts only whole numbers from 1 to 0xFFFFFFFF, so the value fits the uint32_t table size.
// Zero, negative or larger numbers, and any text ParseNumber rejects, return false and leave
// `value` untouched; for example "4096" gives 4096 and "0" is refused.
bool ParseSize(const std::u16string& text, uint32_t& value) {
  int64_t number = 0;
  if (!ParseNumber(text, number) || number <= 0 || number > 0xFFFFFFFFll) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

// The codesign options as CLI11 fills them. tableSize stays text until Codesign parses it, so an
// empty string means --table-size was not given.
struct CodesignOptions {
  std::u16string setup, keyPath, signer, output, tableSize;
  PassphraseSource passphrase;
  KeySignerOptions keySigner;
  bool allowForeignKey = false;
};

// The command-line checks come first: the key options, --signer, --table-size, a pipe as SETUP and
// the standard output. All of them run before LoadSigningKey reads the key. Each helper returns -1
// to go on or an exit code, hence every `>= 0` test.
int Codesign(Console& console, const CodesignOptions& options) {
  const int keyChecked =
      CheckSigningKey(console, "codesign", options.keyPath, options.keySigner, true);
  if (keyChecked >= 0) return keyChecked;
  if (options.signer.empty()) return console.UsageError("codesign", "--signer is required");
  CodeSignInputs inputs;
  if (!options.tableSize.empty() && !ParseSize(options.tableSize, inputs.tableSize)) {
    return console.UsageError(
        "codesign", "--table-size must be a number of bytes, not '" + U8(options.tableSize) + "'");
  }
  const int piped = RefusePipe(console, options.setup, "a setup");
  if (piped >= 0) return piped;
  const int stdoutChecked = console.TakeStdout("codesign", options.output);
  if (stdoutChecked >= 0) return stdoutChecked;
  // The key lives in this frame and inputs.key points at it, so it must outlive the CodeSignSetup
  // call below.
  DsaPrivateKey key;
  const PackResult loaded =
      LoadSigningKey(options.keyPath, options.passphrase, options.keySigner,
                     options.output.empty() ? options.setup : options.output, key);
  if (!loaded.ok()) return console.Report(loaded);
  inputs.setupPath = options.setup;
  inputs.outputPath = options.output;
  inputs.key = &key;
  inputs.allowForeignKey = options.allowForeignKey;
  inputs.signer = ShellCodeSigner(options.signer);
  CodeSignReport report;
  const PackResult done = CodeSignSetup(inputs, report);
  // The summary is printed only on success; either way Report prints any warnings and turns the
  // result into the exit code. signerRuns picks "time" or "times".
  if (done.ok()) {
    console.Out(
        "code-signed " + OutputText(options.output.empty() ? options.setup : options.output) +
        ": certificate table at " + std::to_string(report.tableOffset) + ", " +
        std::to_string(report.tableSize) + " bytes, " + std::to_string(report.padding) +
        " zero bytes behind the raw block; the signer ran " + std::to_string(report.signerRuns) +
        (report.signerRuns == 1 ? " time\n" : " times\n"));
  }
  return console.Report(done);
}

class CodesignCommand : public Command {
 public:
  void Declare(CLI::App* app, ParseState& state) override {
    AddOperand(app, "SETUP", options_.setup);
    AddText(app, state, "--key", "PRIVATE.pem", "the DSA private key that signed the setup",
            options_.keyPath);
    AddPassphraseOptions(app, state, options_.passphrase);
    AddKeySignerOptions(app, state, options_.keySigner);
    AddText(app, state, "--signer", "COMMAND", "the code-signing command", options_.signer);
    AddText(app, state, "--table-size", "BYTES",
            "the certificate table's size, when known from an earlier run (printed by codesign)",
            options_.tableSize);
    AddFlag(app, "--allow-foreign-key", "as for build", options_.allowForeignKey);
    AddText(app, state, "-o,--output", "OUTPUT",
            "write the code-signed setup here instead of replacing SETUP", options_.output);
  }
  int Run(Console& console) override {
    // An absent SETUP operand leaves the string empty, so it is caught here before Codesign runs.
    if (options_.setup.empty()) return console.UsageError("codesign", "which setup file?");
    return Codesign(console, options_);
  }

 private:
  CodesignOptions options_;
};

}  // namespace

std::unique_ptr<Command> MakeCodesignCommand() { return std::make_unique<CodesignCommand>(); }

}  // namespace sfx::pack
