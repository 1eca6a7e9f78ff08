// sfxpack extract: a setup's main program and stored files, written into a
// folder by the stub's own reader.

#include "common/u16.h"
#include "sfxpack/cli/command.h"
#include "sfxpack/host.h"
#include "sfxpack/texts.h"
#include "sfxpack/rules.h"
#include "sfxpack/setup_reader.h"

namespace sfx::pack {
namespace {

// The checks run in order: -d, a piped SETUP, an existing folder and the --keys table. All of them
// come before the setup is read.
int Extract(const Console& console, const std::u16string& setup, const std::u16string& directory,
            const std::u16string& mainName, const std::u16string& keys, bool keysGiven, bool unpack,
            bool force) {
  if (directory.empty()) return console.UsageError("extract", "-d DIR is required");
  const int piped = RefusePipe(console, setup, "a setup");
  if (piped >= 0) return piped;
  host::FileStat existing;
  std::string why;
  // Without --force, any existing path named by -d is refused, file or folder. A path that cannot
  // be stat'ed is taken as missing.
  if (!force && host::Stat(directory, existing, why)) {
    return console.Report(Failure(
        PackError::kWriteFailed, "the folder " + Quoted(directory) +
                                     " exists already; --force extracts into it, over files of the "
                                     "same names"));
  }
  KeyTable table;
  // Whether --keys was given decides here, not whether its text is empty: "--keys ''" still
  // reaches LoadKeyOption, which refuses it as naming no key file.
  if (keysGiven) {
    const int loaded = LoadKeyOption(console, "extract", keys, table);
    if (loaded >= 0) return loaded;
  }
  SetupInfo info;
  const PackResult read = ReadSetup(setup, info);
  // ReadSetup's result only gates the name check. Extraction runs either way, and its own result
  // is the one reported.
  if (read.ok()) {
    for (const SfxFileEntry& entry : info.files) {
      // The main program and the stored files land in the same folder, so a main name equal to a
      // stored name, as SameStoredName compares them, is refused.
      if (SameStoredName(entry.name, mainName)) {
        return console.Report(Failure(
            PackError::kBadInput,
            "--main-name " + U8(mainName) + " is the name of a stored file; choose another"));
      }
    }
  }
  ProgressBar bar(console);
  // One bar over the extraction and the unpacking, in the setup's bytes.
  StagedProgress progress(bar.Callback(), info.fileSize, unpack ? UnpackWork(info.files) : 0);
  PackResult extracted =
      ExtractSetup(setup, directory, mainName, keysGiven ? &table : nullptr, progress.Stage());
  if (extracted.ok() && unpack) {
    extracted =
        UnpackStoredFiles(directory, info.files, keysGiven ? &table : nullptr, progress.Stage());
  }
  // The bar's line is cleared before any report text is printed, so the two do not share a line.
  bar.Finish();
  if (extracted.ok()) {
    std::vector<std::u16string> names = {mainName};
    for (const SfxFileEntry& entry : info.files) names.push_back(entry.name);
    for (const std::u16string& name : names) {
      const std::u16string path = JoinPath(directory, name);
      host::FileStat stat;
      // Only names whose files stat get a -v line, with the size as found on disk.
      if (host::Stat(path, stat, why))
        console.Detail("wrote " + Quoted(path) + ", " + std::to_string(stat.size) + " bytes\n");
    }
    console.Out("extracted " + Quoted(setup) + " into " + Quoted(directory) + "\n");
  }
  return console.Report(extracted);
}

class ExtractCommand : public Command {
 public:
  void Declare(CLI::App* app, ParseState& state) override {
    // The app is kept so that Run can ask count("--keys"), which tells an absent --keys from an
    // empty one.
    app_ = app;
    AddOperand(app, "SETUP", setup_);
    AddText(app, state, "-d,--directory", "DIR", "where to write the files", directory_);
    AddFlag(app, "--unpack",
            "give the inputs back: packages unpacked, texts without the block the build added "
            "(each block checked first)",
            unpack_);
    AddFlag(app, "--force", "extract into a folder that exists already", force_);
    AddText(app, state, "--keys", "K0;K1;K2;K3",
            "open the setup with these public keys instead of this build's (as for verify)", keys_);
    AddText(app, state, "--main-name", "NAME", "the main program's file name (default setup.ovr)",
            mainName_);
  }
  int Run(Console& console) override {
    if (setup_.empty()) return console.UsageError("extract", "which setup file?");
    return Extract(console, setup_, directory_, mainName_, keys_, app_->count("--keys") > 0,
                   unpack_, force_);
  }

 private:
  CLI::App* app_ = nullptr;
  // The main program's name defaults to kSetupOvrName unless --main-name gives one.
  std::u16string setup_, directory_, keys_, mainName_ = kSetupOvrName;
  bool unpack_ = false, force_ = false;
};

}  // namespace

std::unique_ptr<Command> MakeExtractCommand() { return std::make_unique<ExtractCommand>(); }

}  // namespace sfx::pack
