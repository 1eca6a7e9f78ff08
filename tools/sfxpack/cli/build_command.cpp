// sfxpack build: the setup file from a stub, a main program, stored files
// and a key.
#include <algorithm>

#include "common/u16.h"
#include "sfxpack/cli/command.h"
#include "sfxpack/cli/signing_key.h"
#include "sfxpack/host.h"
#include "sfxpack/output_file.h"
#include "sfxpack/pe_image.h"
#include "sfxpack/setup_builder.h"
#include "sfxpack/setup_reader.h"
#include "sfxpack/texts.h"
#include "signature/key_table.h"

namespace sfx::pack {
namespace {

// A stored file as given, PATH[=NAME] still whole in `path`; split by
// ResolveStoredFiles once the command line is read.
StoredFile ParseStoredFile(const std::u16string& text, StoredFile::Form form) {
  // The whole argument, any '=' included, goes into path and name stays empty; ResolveStoredFiles
  // decides later whether the '=' splits off a NAME, because a file whose own name holds '=' must
  // stay whole.
  StoredFile file;
  file.form = form;
  file.path = text;
  return file;
}

// What the build command's options fill in.
struct BuildOptions {
  BuildInputs inputs;
  // keyPath may stay empty when the key comes through the key-signer options instead; output is
  // where the finished setup goes.
  std::u16string keyPath, output;
  PassphraseSource passphrase;
  KeySignerOptions keySigner;
  bool methodGiven = false;  // for the last --pack
};

// Each option callback returns an empty string on success or the message to report. The callbacks
// write through references into `options`, so `options` must outlive the parse.
void AddBuildOptions(CLI::App* app, ParseState& state, BuildOptions& options) {
  BuildInputs& inputs = options.inputs;
  AddText(app, state, "--stub", "STUB",
          "the stub's executable image; a raw signature block is appended unless it already "
          "ends with one",
          inputs.stubPath);
  AddText(app, state, "--main", "PROGRAM", "the main setup program (stored as a package)",
          inputs.mainProgramPath);
  AddSingle(app, state, "--main-method", "zlib|lzma", "packing of the main program (default zlib)",
            [&inputs](const std::u16string& value) {
              return SetMethod(inputs.mainMethod, "--main-method", value);
            });
  AddSingle(app, state, "--dir-method", "zlib|lzma", "packing of the directory (default zlib)",
            [&inputs](const std::u16string& value) {
              return SetMethod(inputs.directoryMethod, "--dir-method", value);
            });
  // The arrays indexed by static_cast<int>(form) further down list the forms in this same order:
  // as it is, package, text.
  const struct {
    const char* names;
    StoredFile::Form form;
    const char* help;
  } stored[] = {
      {"--file", StoredFile::Form::kAsIs, "store a file as it is"},
      {"--pack", StoredFile::Form::kPackage, "store a file as a signed package"},
      {"--text", StoredFile::Form::kText, "store a plain text file with a text signature block"},
  };
  for (const auto& kind : stored) {
    // Copied out of `kind` so the lambda can capture them by value: `stored` is local to this
    // function, and the callbacks run during parsing, after it has returned.
    const std::string name = kind.names;
    const StoredFile::Form form = kind.form;
    AddRepeated(app, state, kind.names, "PATH[=NAME]", kind.help,
                [&options, name, form](const std::u16string& value) {
                  options.inputs.files.push_back(ParseStoredFile(value, form));
                  // Each new stored file clears this flag, so the next --method can attach to it
                  // and a second --method after it is refused.
                  options.methodGiven = false;
                  if (options.inputs.files.back().path.empty()) return name + " needs a path";
                  return std::string();
                });
  }
  AddRepeated(app, state, "--method", "zlib|lzma|auto",
              "packing of the --pack just before (default zlib); auto packs with lzma and "
              "stores each file as it is when that does not save at least 1%",
              [&options](const std::u16string& value) {
                // Starts as lzma because "auto" skips SetMethod. For example, "--pack a.dll
                // --method auto" gives method lzma with asIsUnlessSmaller set.
                PackMethod method = PackMethod::kLzma;
                const bool automatic = value == u"auto";
                // SetMethod signals success with an empty message. Its own message is replaced
                // here by one that also names auto.
                if (!automatic && !SetMethod(method, "--method", value).empty())
                  return "--method must be zlib, lzma or auto, not '" + U8(value) + "'";
                std::vector<StoredFile>& files = options.inputs.files;
                // back() is the last stored file of any kind. So "--pack a --file b --method lzma"
                // is refused, because b was given by --file.
                if (files.empty() || files.back().form != StoredFile::Form::kPackage)
                  return std::string("--method belongs right behind a --pack");
                if (options.methodGiven)
                  return std::string("--method is given twice for one --pack");
                files.back().method = method;
                files.back().asIsUnlessSmaller = automatic;
                options.methodGiven = true;
                return std::string();
              });
  AddText(app, state, "--name", "SFXN", "the setup name (%SFXNAME%; default empty)",
          inputs.sfxName);
  AddText(app, state, "--cmdline", "CMDL",
          "the setup program's command-line template (default empty)", inputs.commandLine);
  AddText(app, state, "--key", "PRIVATE.pem",
          "the DSA private key (PKCS#8 or traditional PEM, encrypted or not)", options.keyPath);
  AddPassphraseOptions(app, state, options.passphrase);
  AddKeySignerOptions(app, state, options.keySigner);
  AddSingle(app, state, "-j,--jobs", "N",
            "threads that pack and sign stored files (default: one per core); the setup is the "
            "same whatever N",
            [&inputs](const std::u16string& value) {
              // Parsed into a 64-bit value before the range check, so a huge number is refused
              // instead of wrapping when it is narrowed to unsigned.
              int64_t jobs = 0;
              if (!ParseNumber(value, jobs) || jobs < 1 || jobs > 256)
                return "--jobs must be a number from 1 to 256, not '" + U8(value) + "'";
              inputs.jobs = static_cast<unsigned>(jobs);
              return std::string();
            });
  AddFlag(app, "--digest",
          "close the file with a text digest block instead of a raw signature block",
          inputs.textDigest);
  AddFlag(app, "--allow-foreign-key",
          "build even when the key is in none of this build's key slots (this build's stub "
          "will refuse the setup)",
          inputs.allowForeignKey);
  AddText(app, state, "-o,--output", "OUTPUT",
          "the setup file to write (replaced only when complete)", options.output);
}

// The checks of the build command that come after the options are read;
// returns -1 to go on, or an exit code.
int CheckBuildOptions(const Console& console, BuildOptions& options) {
  // Non-empty when any one of the three is given. A signer command or a public key path therefore
  // satisfies "--key is required" without --key.
  const std::u16string keyGiven =
      options.keyPath + options.keySigner.command + options.keySigner.publicKeyPath;
  // The entries hold references, and their order decides which missing option is reported first
  // when several are absent.
  const struct {
    const std::u16string& value;
    const char* missing;
  } required[] = {
      {options.inputs.stubPath, "--stub is required"},
      {options.inputs.mainProgramPath, "--main is required"},
      {keyGiven, "--key is required"},
      {options.output, "-o OUTPUT is required"},
  };
  for (const auto& option : required) {
    if (option.value.empty()) return console.UsageError("build", option.missing);
  }
  // Like the other checks here, this returns a negative value to go on; false is passed for its
  // last parameter in this command.
  const int keyChecked =
      CheckSigningKey(console, "build", options.keyPath, options.keySigner, false);
  if (keyChecked >= 0) return keyChecked;

  std::u16string epoch;
  // A variable that is set but empty counts as unset. Any other value must parse as a number, or
  // the build fails before anything is read.
  if (host::GetEnvironment("SOURCE_DATE_EPOCH", epoch) && !epoch.empty()) {
    int64_t seconds = 0;
    if (!ParseNumber(epoch, seconds)) {
      return console.Report(
          Failure(PackError::kBadInput,
                  "SOURCE_DATE_EPOCH is '" + U8(epoch) + "', not a number of seconds since 1970"));
    }
    options.inputs.sourceDateEpoch = seconds;
  }
  return -1;
}

// The stubs this tool builds on are small; a larger image is read this far.
constexpr uint64_t kStubReadLimit = 64ull << 20;

// Warnings about the key a build signs with: a demo key, and a key in no
// slot of the --stub file's own key table (the stub being built on may have
// been built with other keys than this tool).
void WarnAboutBuildKey(const Console& console, const BuildInputs& inputs,
                       const DsaPrivateKey& key) {
  DsaPublicKey publicKey;
  // Gives no warning at all when the public half cannot be derived from the key.
  if (!PublicHalf(key, publicKey)) return;
  const std::string demo = DemoKeyWarning(publicKey, "the setup is signed");
  if (!demo.empty()) console.Err("sfxpack: warning: " + demo + "\n");
  std::vector<uint8_t> stub;
  // No warning is given when the stub cannot be read. Only the first kStubReadLimit bytes are
  // searched for the key.
  if (ReadHead(inputs.stubPath, kStubReadLimit, stub) &&
      !ImageHoldsKey(stub.data(), stub.size(), publicKey)) {
    console.Err("sfxpack: warning: the key (" + KeyFingerprint(publicKey) +
                ") is in no slot of the key table of the stub " + Quoted(inputs.stubPath) +
                ": that stub will refuse the setup (or its image is compressed and its table "
                "unreadable)\n");
  }
}

// "wrote 'setup.exe': 1234 bytes, 2 stored files, raw signature (key slot 1)"
std::string BuildSummary(const BuildInputs& inputs, const DsaPrivateKey& key,
                         const std::u16string& output) {
  std::string block = inputs.textDigest ? "text digest" : "raw signature";
  // A negative slot means the key is in no slot. The slot is shown only for a raw signature block,
  // since a text digest names no key.
  const int slot = FindKeySlot(key);
  if (!inputs.textDigest)
    block += slot >= 0 ? " (key slot " + std::to_string(slot) + ")" : " (foreign key)";
  std::string size;
  host::FileStat stat;
  std::string why;
  // The size is left out when writing to standard output or when the written file cannot be
  // stat'ed.
  if (!IsStandardOutput(output) && host::Stat(output, stat, why))
    size = std::to_string(stat.size) + " bytes, ";
  const size_t count = inputs.files.size();
  // The count is taken after folders were expanded. One file reads "1 stored file", two read "2
  // stored files".
  return "wrote " + OutputText(output) + ": " + size + std::to_string(count) + " stored file" +
         (count == 1 ? "" : "s") + ", " + block + "\n";
}

// Splits PATH=NAME (whole when a file of that name exists, else at the
// first '=') and replaces each folder by its files, sorted by name. Returns
// -1 to go on, or an exit code.
int ResolveStoredFiles(const Console& console, BuildOptions& options) {
  const char* const kFormOption[] = {"--file", "--pack", "--text"};
  std::vector<StoredFile> resolved;
  // Each entry is taken by value and edited as a copy. options.inputs.files is replaced only at
  // the end, so an early return leaves it as it was parsed.
  for (StoredFile file : options.inputs.files) {
    const std::string option = kFormOption[static_cast<int>(file.form)];
    const std::u16string given = file.path;
    host::FileStat stat;
    std::string why;
    // The whole text is tried first, so an existing file named "a=b.txt" is stored under that name
    // and never split.
    bool found = host::Stat(given, stat, why);
    const size_t equals = given.find(u'=');
    // Splits at the first '='. For example, "docs/readme.txt=README=1" gives the path
    // "docs/readme.txt" and the name "README=1".
    if (!found && equals != std::u16string::npos) {
      file.path = given.substr(0, equals);
      file.name = given.substr(equals + 1);
      if (file.path.empty())
        return console.UsageError("build", option + " " + U8(given) + " needs a path");
      if (file.name.empty()) {
        return console.UsageError("build",
                                  option + " " + U8(given) +
                                      ": the NAME after '=' is empty (leave out '=' to keep the "
                                      "file's own name)");
      }
      std::string alsoWhy;
      found = host::Stat(file.path, stat, alsoWhy);
      // The message keeps the reason the whole text failed and adds the split path, so the user
      // sees both readings.
      if (!found) {
        return console.Report(CannotRead(
            given, why + " (nor " + Quoted(file.path) + ", as PATH=NAME would read it)"));
      }
    }
    // A path that was not found and had no '=' is passed on unchanged, and the build reports why
    // it cannot be read.
    if (!found || !stat.directory) {
      resolved.push_back(file);
      continue;
    }
    if (!file.name.empty()) {
      return console.Report(
          Failure(PackError::kBadInput, option + " " + U8(given) +
                                            ": a folder stores its files under their own names; it "
                                            "takes no =NAME"));
    }
    std::vector<std::u16string> names;
    // The names are taken as returned and sorted only after a successful listing.
    if (!host::ListFolder(file.path, names, why)) return console.Report(CannotRead(file.path, why));
    // UTF-16 code-unit order: the same on every host, so builds stay identical.
    std::sort(names.begin(), names.end());
    if (names.empty()) {
      return console.Report(
          Failure(PackError::kBadInput, "the folder " + Quoted(file.path) + " holds no files"));
    }
    for (const std::u16string& name : names) {
      // Each member inherits the folder entry's form, method and auto flag; only its path changes.
      StoredFile member = file;
      member.path = JoinPath(file.path, name);
      host::FileStat memberStat;
      // A member that cannot be stat'ed is not refused here. It goes on to the build, which
      // reports the read error.
      if (host::Stat(member.path, memberStat, why) && memberStat.directory) {
        return console.Report(Failure(
            PackError::kBadInput, "the folder " + Quoted(file.path) + " holds the folder " +
                                      Quoted(name) +
                                      ": the stub creates no sub-folders, so a folder is stored "
                                      "only when it holds files alone"));
      }
      resolved.push_back(member);
    }
  }
  // Entries later in this vector come from folders already expanded, so every check after this
  // sees single files.
  options.inputs.files = std::move(resolved);
  return -1;
}

// A stub must be the bare stub: a built setup given as --stub would carry
// its own archive inside the new one (refused), and a code signature of the
// stub would end up inside the setup, where it covers nothing and
// code-signing checks refuse it (a warning: the build can go on).
// Returns -1 to go on, or an exit code.
int CheckStubIsBare(const Console& console, const std::u16string& stub,
                    const std::vector<uint8_t>& head) {
  SetupInfo info;
  // Only trailerFound is used, so a stub that ReadSetup cannot parse is not refused here.
  ReadSetup(stub, info);
  if (info.trailerFound) {
    return console.Report(Failure(
        PackError::kBadInput, "the stub " + Quoted(stub) +
                                  " is a built setup (an archive stands in front of its block); "
                                  "give the stub it was built on"));
  }
  PeHeader header;
  std::string why;
  // A non-zero certificate offset means the stub carries a code signature. This only warns and
  // still returns -1. When no PE header can be read, nothing is said.
  if (ReadPeHeader(head.data(), head.size(), header, why) && header.certificateOffset != 0) {
    console.Err("sfxpack: warning: the stub " + Quoted(stub) +
                " carries a code signature, which stays inside the setup, covers none of it "
                "and makes code-signing checks refuse it; build on the unsigned stub and "
                "code-sign the setup with 'sfxpack codesign'\n");
  }
  return -1;
}

// The checks of the inputs that come before anything is written: the
// output names no input; the stub is a 32-bit Windows GUI program and the
// main program a Windows program; what is stored as it is already fits
// below 4 GiB (what is packed is known only once packed: the build checks
// each part as it writes it). An input that cannot be read is left to the
// build, which says why. Returns -1 to go on, or an exit code.
int CheckBuildInputs(const Console& console, const BuildOptions& options) {
  const BuildInputs& inputs = options.inputs;
  struct Named {
    const std::u16string& path;
    std::string role;
  };
  // These are references into `inputs`, so `named` is valid only while `options` is.
  std::vector<Named> named = {{inputs.stubPath, "--stub"}, {inputs.mainProgramPath, "--main"}};
  const char* const kFormOption[] = {"--file", "--pack", "--text"};
  for (const StoredFile& file : inputs.files)
    named.push_back({file.path, kFormOption[static_cast<int>(file.form)]});
  for (const Named& input : named) {
    // Every input, folder members included, passes through RefusePipe before anything is compared
    // or read.
    const int refused = RefusePipe(console, input.path, "the " + input.role + " input");
    if (refused >= 0) return refused;
  }

  host::FileStat output;
  std::string why;
  // Identity is compared by volume and file index, not by path text, so another spelling of the
  // same file is caught too. The comparison is skipped when the output does not exist yet or its
  // index is 0.
  if (host::Stat(options.output, output, why) && output.index != 0) {
    for (const Named& input : named) {
      host::FileStat stat;
      if (host::Stat(input.path, stat, why) && stat.volume == output.volume &&
          stat.index == output.index) {
        return console.Report(
            Failure(PackError::kBadInput, "the output " + Quoted(options.output) +
                                              " is the input " + Quoted(input.path) + " (" +
                                              input.role + "); write the setup elsewhere"));
      }
    }
  }

  std::vector<uint8_t> head;
  if (ReadHead(inputs.stubPath, kPeHeaderReadSize, head)) {
    const ProgramKind kind = ReadProgramKind(head.data(), head.size());
    // The message names the first property that fails, checked in the order: PE header, then x86,
    // then GUI.
    if (!kind.windows || !kind.x86 || !kind.gui) {
      return console.Report(
          Failure(PackError::kBadInput, "the stub " + Quoted(inputs.stubPath) +
                                            " is not a 32-bit Windows GUI program (" +
                                            (!kind.windows ? "no PE header"
                                             : !kind.x86   ? "not built for 32-bit x86"
                                                           : "not a GUI program") +
                                            ")"));
    }
  }
  const int stubChecked = CheckStubIsBare(console, inputs.stubPath, head);
  if (stubChecked >= 0) return stubChecked;
  // `head` is reused here. The main program only needs a PE header; its architecture and subsystem
  // are not checked.
  if (ReadHead(inputs.mainProgramPath, kPeHeaderReadSize, head) &&
      !ReadProgramKind(head.data(), head.size()).windows) {
    return console.Report(
        Failure(PackError::kBadInput, "the main program " + Quoted(inputs.mainProgramPath) +
                                          " is not a Windows program (no PE header)"));
  }

  // Adds the stub and every file stored whole, text files included. Packages and the main program
  // are left out because their packed sizes are unknown until the build.
  host::FileStat stat;
  uint64_t asIs = 0;
  if (host::Stat(inputs.stubPath, stat, why)) asIs += stat.size;
  for (const StoredFile& file : inputs.files) {
    if (file.form != StoredFile::Form::kPackage && host::Stat(file.path, stat, why))
      asIs += stat.size;
  }
  // For example, a 300 KiB stub with a 4 GiB --file comes to more than 0xFFFFFFFF bytes and is
  // refused.
  if (asIs > 0xFFFFFFFFull) {
    return console.Report(
        Failure(PackError::kTooLarge,
                "the stub and the files stored as they are come to " + std::to_string(asIs) +
                    " bytes: the setup would reach 4 GiB, more than the stub can read"));
  }
  return -1;
}

// The order matters. Folders are resolved before the input checks, so their members are checked
// too, and the key is loaded only after every check has passed.
int Build(Console& console, BuildOptions& options) {
  const int checked = CheckBuildOptions(console, options);
  if (checked >= 0) return checked;
  const int storedResolved = ResolveStoredFiles(console, options);
  if (storedResolved >= 0) return storedResolved;
  const int inputsChecked = CheckBuildInputs(console, options);
  if (inputsChecked >= 0) return inputsChecked;
  const int stdoutChecked = console.TakeStdout("build", options.output);
  if (stdoutChecked >= 0) return stdoutChecked;

  DsaPrivateKey key;
  const PackResult loaded =
      LoadSigningKey(options.keyPath, options.passphrase, options.keySigner, options.output, key);
  if (!loaded.ok()) return console.Report(loaded);
  // This points at the local `key`. It is valid only while Build runs, and it stays behind in the
  // options afterwards.
  options.inputs.key = &key;

  ProgressBar bar(console);
  std::vector<StoredFile::Form> landed;
  // `landed` gets the form each stored file actually took, in the order of inputs.files. An auto
  // --pack may land as it is, which is why the detail lines below read it instead of file.form.
  PackResult built = BuildSetup(options.inputs, options.output, bar.Callback(), &landed);
  bar.Finish();
  // The hint is added only to a foreign-key failure, before Report turns the result into the exit
  // code.
  if (built.error == PackError::kForeignKey)
    built.message += "; --allow-foreign-key builds it anyway";
  const int exit = console.Report(built);
  if (exit != kExitOk) return exit;
  // The key warnings come only after a successful build.
  WarnAboutBuildKey(console, options.inputs, key);
  const char* const kFormName[] = {"as it is", "as a package", "as a text"};
  for (size_t i = 0; i < options.inputs.files.size(); ++i) {
    const StoredFile& file = options.inputs.files[i];
    const StoredFile::Form form = landed[i];
    std::string how;
    // An auto package that did pack shows "(lzma, auto)". An auto file that was stored whole
    // instead shows "(auto: lzma would not save 1%)".
    if (form == StoredFile::Form::kPackage)
      how = std::string(" (") + MethodName(file.method) + (file.asIsUnlessSmaller ? ", auto" : "") +
            ")";
    else if (file.asIsUnlessSmaller)
      how = std::string(" (auto: ") + MethodName(file.method) + " would not save 1%)";
    // When no =NAME was given, the name shown is the file's own name.
    console.Detail("stored " + Quoted(file.path) + " as " +
                   Quoted(file.name.empty() ? FileNameOf(file.path) : file.name) + ", " +
                   kFormName[static_cast<int>(form)] + how + "\n");
  }
  console.Out(BuildSummary(options.inputs, key, options.output));
  return kExitOk;
}

class BuildCommand : public Command {
 public:
  void Declare(CLI::App* app, ParseState& state) override {
    // The option callbacks hold references into options_, which therefore lives as long as this
    // command object.
    AddBuildOptions(app, state, options_);
    // Expanded before CLI11 reads the words; listed here for the help.
    app->add_option_function<std::string>(
           "--from", [](const std::string&) {}, "read options from a description file (see below)")
        ->type_name("FILE");
  }
  // Run reads options_ as filled in during parsing, so it must come after the parse of the options
  // declared here.
  int Run(Console& console) override { return Build(console, options_); }

 private:
  BuildOptions options_;
};

}  // namespace

// Each call gives a new command with its own empty options.
std::unique_ptr<Command> MakeBuildCommand() { return std::make_unique<BuildCommand>(); }

}  // namespace sfx::pack
