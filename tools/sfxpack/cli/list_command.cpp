// sfxpack list: what a setup holds, without checking its signature.

#include "common/u16.h"
#include "sfxpack/cli/command.h"
#include "sfxpack/host.h"
#include "sfxpack/texts.h"
#include "sfxpack/cli/json_output.h"
#include "sfxpack/cli/setup_report.h"
#include "sfxpack/setup_reader.h"

namespace sfx::pack {
namespace {

int List(const Console& console, const std::u16string& setup, const std::u16string& keys,
         bool keysGiven, bool json) {
  // A non-negative result is an exit code, and the command ends with it at once.
  const int piped = RefusePipe(console, setup, "a setup");
  if (piped >= 0) return piped;
  KeyTable table;
  PackResult keysFailed;
  if (keysGiven) {
    // With --json a key-load failure is kept in keysFailed instead of ending the command, so the
    // answer can still be JSON; without it, a non-negative result is the exit code.
    const int loaded = LoadKeyOption(console, "list", keys, table, json ? &keysFailed : nullptr);
    if (loaded >= 0) return loaded;
  }
  SetupInfo info;
  // keysFailed can only have failed when --json was given.
  if (!keysFailed.ok()) {
    // --json answers in JSON also when the keys cannot be read.
    Json doc = SetupJson(setup, info, false);
    doc["signingKey"] = nullptr;
    PutResult(doc, keysFailed);
    console.Data(JsonText(doc));
    return console.Report(keysFailed);
  }
  const PackResult read = ReadSetup(setup, info);
  if (json) {
    // Files are listed only when the setup was read without error.
    Json doc = SetupJson(setup, info, read.ok());
    if (info.blockFound && info.kind == SignatureKind::RawSignature) {
      VerifyReport report;
      // Only a raw signature block names a signing key; the verification is run just to learn
      // which slot matched, and its verdict is not written here.
      VerifySetup(setup, keysGiven ? &table : nullptr, report);
      doc["signingKey"] = SigningKeyJson(report.keySlot, keysGiven ? &table : nullptr);
    } else {
      doc["signingKey"] = nullptr;
    }
    PutResult(doc, read);
    console.Data(JsonText(doc));
    return console.Report(read);
  }
  // The setup's size and what was found, unless the file could not be read.
  if (read.error != PackError::kReadFailed && read.error != PackError::kOutOfMemory) {
    console.Out("setup         " + Quoted(setup) + ", " + std::to_string(info.fileSize) +
                " bytes\n");
    // Passing the setup in verbose mode lets each stored file's form be read from it.
    PrintSetupInfo(console, info, read.ok(), console.verbose() ? &setup : nullptr);
    if (info.blockFound && info.kind == SignatureKind::RawSignature)
      PrintSigningKey(console, setup, keysGiven ? &table : nullptr);
  }
  return console.Report(read);
}

class ListCommand : public Command {
 public:
  void Declare(CLI::App* app, ParseState& state) override {
    app_ = app;
    AddOperand(app, "SETUP", setup_);
    AddFlag(app, "--json", "write what the setup holds as JSON (see docs/sfxpack.md, \"Output for scripts\")", json_);
    AddText(app, state, "--keys", "K0;K1;K2;K3",
            "name the signing key among these public keys instead of this build's (as for verify)",
            keys_);
  }
  int Run(Console& console) override {
    // An empty operand means none was given.
    if (setup_.empty()) return console.UsageError("list", "which setup file?");
    // The count decides, so an empty --keys value still counts as given.
    return List(console, setup_, keys_, app_->count("--keys") > 0, json_);
  }

 private:
  CLI::App* app_ = nullptr;
  std::u16string setup_, keys_;
  bool json_ = false;
};

}  // namespace

std::unique_ptr<Command> MakeListCommand() { return std::make_unique<ListCommand>(); }

}  // namespace sfx::pack
