// sfxpack verify: whether the stub would accept a setup, or a signed file.

#include "common/u16.h"
#include "sfxpack/cli/command.h"
#include "sfxpack/host.h"
#include "sfxpack/texts.h"
#include "sfxpack/cli/help_texts.h"
#include "sfxpack/cli/json_output.h"
#include "sfxpack/cli/setup_report.h"
#include "sfxpack/setup_reader.h"

namespace sfx::pack {
namespace {

// verify's report on a single signed file, which is no setup: the block,
// the key that signed it or that a digest proves no authorship, and the
// verdict.
int VerifiedFile(const Console& console, const VerifyReport& report, const PackResult& verified,
                 const KeyTable* keys) {
  const SetupInfo& info = report.info;
  console.Out("file          not a setup; checked as a single signed file, " +
              std::to_string(info.fileSize) + " bytes\n");
  // withFiles is false: a single signed file has no names, main program or stored files to list.
  PrintSetupInfo(console, info, false);
  if (report.codeSignature.present) PrintCodeSignature(console, report.codeSignature);
  const char* whose = keys != nullptr ? " of the given keys" : " of this build's keys";
  // A digest comes first because no key signs it. A signature names its slot when one accepted it,
  // and "accepted by none" is printed only for a plain refusal, not for other errors.
  if (info.kind == SignatureKind::TextDigest) {
    console.Out(std::string("digest        ") + (verified.ok() ? "matches" : "does not match") +
                "\n");
    console.Out("authenticity  none: a text digest shows damage, not who made the file\n");
  } else if (report.keySlot >= 0) {
    PrintAcceptingKey(console, report.keySlot, keys);
  } else if (verified.error == PackError::kRefused) {
    console.Out(std::string("signature     accepted by none") + whose + "\n");
  }
  // A file that could not be read or held in memory gets no result line, only the error from
  // Report.
  if (verified.error == PackError::kReadFailed || verified.error == PackError::kOutOfMemory)
    return console.Report(verified);
  console.Out(std::string("result        ") + (verified.ok() ? "accepted" : "refused") + "\n");
  return console.Report(verified);
}

// verify --json: the verdict and its grounds as one document on stdout.
int VerifiedJson(const Console& console, const std::u16string& setup, const VerifyReport& report,
                 const PackResult& verified, const KeyTable* keys) {
  // What could not be found out stays null.
  const bool checked = report.what != VerifyReport::Subject::kUnknown;
  // Starts from the setup's own fields, without per-file forms, and adds the verdict keys to that
  // object.
  Json doc = SetupJson(setup, report.info, false);
  doc["what"] = report.what == VerifyReport::Subject::kSetup  ? Json("setup")
                : report.what == VerifyReport::Subject::kFile ? Json("file")
                                                              : Json(nullptr);
  // No key is named for a digest, which no key signs, or when no block was found.
  doc["signingKey"] = report.info.blockFound && report.info.kind != SignatureKind::TextDigest
                          ? SigningKeyJson(report.keySlot, keys)
                          : Json(nullptr);
  doc["codeSignature"] = CodeSignatureJson(report.codeSignature);
  doc["storedFiles"] =
      report.what == VerifyReport::Subject::kSetup ? Json(report.info.files.size()) : Json(nullptr);
  // When the subject could not be told, verdict and authenticity stay null rather than reading
  // "refused".
  doc["verdict"] = !checked ? Json(nullptr) : Json(verified.ok() ? "accepted" : "refused");
  // "signed" needs both acceptance and a signature block; an accepted digest still gives "none".
  doc["authenticity"] =
      !checked ? Json(nullptr)
               : Json(verified.ok() && report.info.kind != SignatureKind::TextDigest ? "signed"
                                                                                     : "none");
  std::string demo;
  // The demo warning goes out twice: inside the JSON result and on stderr, so stdout holds only
  // the document.
  if (verified.ok() && report.keySlot >= 0)
    demo =
        DemoKeyWarning((keys != nullptr ? *keys : kPublicKeyTable)[report.keySlot], "it is signed");
  PutResult(doc, verified, demo.empty() ? std::vector<std::string>{} : std::vector{demo});
  console.Data(JsonText(doc));
  if (!demo.empty()) console.Err("sfxpack: warning: " + demo + "\n");
  return console.Report(verified);
}

// verify's report on a setup: what it holds (-v: each stored file's form),
// its code signature, and on acceptance the grounds.
int VerifiedSetup(const Console& console, const std::u16string& setup, const VerifyReport& report,
                  const PackResult& verified, const KeyTable* keys) {
  const bool verbose = console.verbose();
  // -v both lists the stored files and reads each one's form from the setup.
  PrintSetupInfo(console, report.info, verbose, verbose ? &setup : nullptr);
  // The code-signature line is left out when the setup could not be read or memory ran out.
  if (verified.error != PackError::kReadFailed && verified.error != PackError::kOutOfMemory) {
    PrintCodeSignature(console, report.codeSignature);
  }
  // A refused setup prints no grounds here; its reason is left to Report.
  if (verified.ok()) {
    if (report.info.kind == SignatureKind::TextDigest) {
      console.Out("digest        matches\n");
      // Anyone can append a matching digest: say so, so that no one reads
      // "accepted" as "signed".
      console.Out("authenticity  none: a text digest shows damage, not who made the file\n");
    } else {
      PrintAcceptingKey(console, report.keySlot, keys);
    }
    console.Out("archive       main program and " + std::to_string(report.info.files.size()) +
                " stored file" + (report.info.files.size() == 1 ? "" : "s") + "\n");
    console.Out("result        accepted\n");
  }
  return console.Report(verified);
}

int Verify(const Console& console, const std::u16string& setup, const std::u16string& keys,
           bool keysGiven, bool json) {
  const int piped = RefusePipe(console, setup, "a setup");
  if (piped >= 0) return piped;
  KeyTable table;
  PackResult keysFailed;
  if (keysGiven) {
    // With --json, a key-file failure lands in keysFailed instead of ending the command here, so
    // that it can be answered as JSON.
    const int loaded = LoadKeyOption(console, "verify", keys, table, json ? &keysFailed : nullptr);
    if (loaded >= 0) return loaded;
  }
  const KeyTable* given = keysGiven ? &table : nullptr;
  // --json answers in JSON also when the keys to check with cannot be read.
  if (!keysFailed.ok()) return VerifiedJson(console, setup, VerifyReport{}, keysFailed, nullptr);
  VerifyReport report;
  ProgressBar bar(console, !json);
  const PackResult verified = VerifySetupOrFile(setup, given, report, bar.Callback());
  bar.Finish();
  if (json) return VerifiedJson(console, setup, report, verified, given);
  // Dispatches on what the reader took the file for: a single signed file, neither (only the error
  // is reported) or a setup.
  if (report.what == VerifyReport::Subject::kFile)
    return VerifiedFile(console, report, verified, given);
  if (report.what == VerifyReport::Subject::kNeither) return console.Report(verified);
  return VerifiedSetup(console, setup, report, verified, given);
}

class VerifyCommand : public Command {
 public:
  void Declare(CLI::App* app, ParseState& state) override {
    // Kept so that Run can ask whether --keys appeared at all, which an empty keys_ string cannot
    // tell.
    app_ = app;
    AddOperand(app, "FILE", setup_);
    AddText(app, state, "--keys", "K0;K1;K2;K3", kKeysHelp, keys_);
    AddFlag(app, "--json", "write the verdict and its grounds as JSON (see docs/sfxpack.md, \"Output for scripts\")", json_);
  }
  int Run(Console& console) override {
    if (setup_.empty()) return console.UsageError("verify", "which file?");
    return Verify(console, setup_, keys_, app_->count("--keys") > 0, json_);
  }

 private:
  CLI::App* app_ = nullptr;
  std::u16string setup_, keys_;
  bool json_ = false;
};

}  // namespace

std::unique_ptr<Command> MakeVerifyCommand() { return std::make_unique<VerifyCommand>(); }

}  // namespace sfx::pack
