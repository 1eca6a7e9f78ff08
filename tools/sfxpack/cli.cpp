#include "sfxpack/cli.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "common/u16.h"
#include "sfxpack/code_signing.h"
#include "sfxpack/file_signing.h"
#include "sfxpack/host.h"
#include "sfxpack/keys.h"
#include "sfxpack/setup_builder.h"
#include "sfxpack/setup_reader.h"
#include "sfxpack/texts.h"
#include "signature/sign.h"

namespace sfx::pack {
namespace {

const char kMainUsage[] =
    "usage: sfxpack <command> [options]\n"
    "\n"
    "Builds and inspects self-extracting setup files.\n"
    "\n"
    "commands:\n"
    "  build    build a signed setup file from a stub, a main program and stored files\n"
    "  list     show what a setup file holds\n"
    "  verify   check a setup file as the stub does (exit 0 accepted, 1 refused)\n"
    "  extract  write a setup's main program and stored files into a folder\n"
    "  sign     append a signature or digest block to one file\n"
    "  codesign add a code signature by an outside signer, keeping the raw signature valid\n"
    "\n"
    "'sfxpack <command> --help' describes a command. Exit codes: 0 success,\n"
    "1 failure (including a refused setup), 2 wrong command line.\n";

const char kBuildUsage[] =
    "usage: sfxpack build --stub STUB --main PROGRAM --key PRIVATE.pem -o OUTPUT [options]\n"
    "\n"
    "Writes the stub, the stored files (in the order given), the main program's\n"
    "package, the directory and the trailer, and signs the whole file.\n"
    "\n"
    "  --stub STUB             the stub's executable image; a raw signature block is\n"
    "                          appended unless it already ends with one\n"
    "  --main PROGRAM          the main setup program (stored as a package)\n"
    "  --main-method zlib|lzma packing of the main program (default zlib)\n"
    "  --dir-method zlib|lzma  packing of the directory (default zlib)\n"
    "  --file PATH[=NAME]      store a file as it is\n"
    "  --pack PATH[=NAME]      store a file as a signed package\n"
    "    --method zlib|lzma    packing of the --pack just before (default zlib)\n"
    "  --text PATH[=NAME]      store a plain text file with a text signature block\n"
    "  --name SFXN             the setup name (%SFXNAME%; default empty)\n"
    "  --cmdline CMDL          the setup program's command-line template (default empty)\n"
    "  --key PRIVATE.pem       the DSA private key (PKCS#8 or traditional PEM)\n"
    "  --digest                close the file with a text digest block instead of a\n"
    "                          raw signature block\n"
    "  --allow-foreign-key     build even when the key is in none of this build's\n"
    "                          key slots (this build's stub will refuse the setup)\n"
    "  -o, --output OUTPUT     the setup file to write (replaced only when complete)\n"
    "\n"
    "NAME is the name the file lands under (default: its own file name); a path\n"
    "that contains '=' needs an explicit =NAME. Stored times are the files'\n"
    "last-write times, or SOURCE_DATE_EPOCH when that is set.\n";

const char kCodesignUsage[] =
    "usage: sfxpack codesign SETUP --key PRIVATE.pem --signer COMMAND [options]\n"
    "\n"
    "Gives a built setup a code signature (a certificate table at its end, as\n"
    "Windows checks it) that the stub's raw signature survives: the PE header gets\n"
    "the table's final offset and size and a checksum of 0, the raw block is signed\n"
    "anew with the key, the table is aligned behind it with at most 7 zero bytes,\n"
    "and COMMAND signs exactly those bytes. COMMAND runs through the shell with\n"
    "  SFXPACK_UNSIGNED  the program to sign\n"
    "  SFXPACK_SIGNED    where to leave the result: that program with a certificate\n"
    "                    table appended, or the PKCS#7 signature alone (DER)\n"
    "and must exit with 0. It runs twice, the first time to learn the signature's\n"
    "size (once with --table-size). SETUP is replaced only when the result passes\n"
    "the stub's check; a code signature it already carries is replaced.\n"
    "\n"
    "  --key PRIVATE.pem    the DSA private key that signed the setup\n"
    "  --signer COMMAND     the code-signing command\n"
    "  --table-size BYTES   the certificate table's size, when known from an earlier\n"
    "                       run (printed by codesign)\n"
    "  --allow-foreign-key  as for build\n"
    "  -o, --output OUTPUT  write the code-signed setup here instead of replacing SETUP\n";

const char kListUsage[] =
    "usage: sfxpack list SETUP\n"
    "\n"
    "Shows the block at the end of SETUP, the setup name, the command-line\n"
    "template, the main program's stretch and every stored file with its offset,\n"
    "length and time (UTC). Checks no signature (see verify).\n";

const char kVerifyUsage[] =
    "usage: sfxpack verify SETUP [--keys K0;K1;K2;K3]\n"
    "\n"
    "Checks SETUP as the stub checks its own file: the signature or digest, the\n"
    "trailer, the directory, the main program's package and the stored names.\n"
    "Exit 0 when the stub would accept it, 1 when it would refuse it. Also tells\n"
    "whether SETUP carries a code signature, where it stands and whether the raw\n"
    "block stands where the stub finds it (the code signature itself is for\n"
    "code-signing tools to check). A code signature that hides the raw block from\n"
    "the stub, or that was added after the raw signature, is refused with why.\n"
    "\n"
    "  --keys K0;K1;K2;K3  check against these public keys (PEM, as\n"
    "                      'openssl pkey -pubout' writes them) for key slots 0 to 3\n"
    "                      instead of this build's; an empty or missing entry\n"
    "                      leaves its slot empty\n";

const char kExtractUsage[] =
    "usage: sfxpack extract SETUP -d DIR [--main-name NAME]\n"
    "\n"
    "Opens SETUP with the stub's own reader (so it must verify with this build's\n"
    "keys) and writes the unpacked main program as setup.ovr and every stored file,\n"
    "byte for byte with its time, into DIR, which is created when missing.\n"
    "Runs nothing.\n"
    "\n"
    "  -d, --directory DIR  where to write the files\n"
    "  --main-name NAME     the main program's file name (default setup.ovr)\n";

const char kSignUsage[] =
    "usage: sfxpack sign --key PRIVATE.pem [--text | --digest] FILE\n"
    "\n"
    "Appends a block covering all of FILE: a raw signature block (default), or\n"
    "CR LF and a text signature block (--text; FILE must be plain text), or CR LF\n"
    "and a text digest block (--digest; no key needed). FILE is replaced only\n"
    "when the signed file is complete. A file that already carries a block is\n"
    "refused.\n";

void Out(const std::string& text) { std::fputs(text.c_str(), stdout); }
void Err(const std::string& text) { std::fputs(text.c_str(), stderr); }

int UsageError(const std::string& command, const std::string& message) {
  const std::string who = command.empty() ? "sfxpack" : "sfxpack " + command;
  Err(who + ": " + message + "\n");
  Err("Try '" + who + " --help'.\n");
  return kExitUsage;
}

int Report(const PackResult& result) {
  for (const std::string& warning : result.warnings) Err("sfxpack: warning: " + warning + "\n");
  if (result.ok()) return kExitOk;
  Err("sfxpack: " + result.message + "\n");
  return kExitFailed;
}

std::string U8(const std::u16string& text) { return ToUtf8(text); }

// One command's arguments, taken one by one: options with or without a
// value ("--name VALUE", "--name=VALUE", "-o VALUE") and operands.
class ArgReader {
 public:
  ArgReader(const std::vector<std::u16string>& args, size_t start) : args_(args), next_(start) {}

  // Takes the next argument; false at the end.
  bool Next() {
    if (next_ >= args_.size()) return false;
    current_ = args_[next_++];
    inlineValue_.reset();
    isOption_ = !endOfOptions_ && current_.size() > 1 && current_[0] == u'-';
    if (isOption_ && current_ == u"--") {
      endOfOptions_ = true;
      return Next();
    }
    if (isOption_ && current_.compare(0, 2, u"--") == 0) {
      const size_t equals = current_.find(u'=');
      if (equals != std::u16string::npos) {
        inlineValue_ = current_.substr(equals + 1);
        current_.resize(equals);
      }
    }
    return true;
  }

  bool isOption() const { return isOption_; }
  bool Is(const char16_t* name) const { return isOption_ && current_ == name; }
  const std::u16string& current() const { return current_; }
  std::string name() const { return U8(current_); }

  // The option's value: after '=' or the next argument.
  bool Value(std::u16string& value) {
    if (inlineValue_) {
      value = *inlineValue_;
      return true;
    }
    if (next_ >= args_.size()) return false;
    value = args_[next_++];
    return true;
  }
  bool hasInlineValue() const { return inlineValue_.has_value(); }

 private:
  const std::vector<std::u16string>& args_;
  size_t next_;
  std::u16string current_;
  std::optional<std::u16string> inlineValue_;
  bool isOption_ = false;
  bool endOfOptions_ = false;
};

bool ParseMethod(const std::u16string& text, PackMethod& method) {
  if (text == u"zlib")
    method = PackMethod::kZlib;
  else if (text == u"lzma")
    method = PackMethod::kLzma;
  else
    return false;
  return true;
}

// PATH[=NAME]: the name is what follows the last '='.
StoredFile ParseStoredFile(const std::u16string& text, StoredFile::Form form) {
  StoredFile file;
  file.form = form;
  const size_t equals = text.rfind(u'=');
  if (equals == std::u16string::npos) {
    file.path = text;
  } else {
    file.path = text.substr(0, equals);
    file.name = text.substr(equals + 1);
  }
  return file;
}

// A progress bar on stderr, drawn only when stderr is a terminal and the
// work has already taken a while.
class ProgressBar {
 public:
  ProgressBar() : enabled_(host::StderrIsTerminal()), start_(Clock::now()) {}
  ~ProgressBar() { Finish(); }

  void Update(const BuildProgress& progress) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::milliseconds(500)) return;
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    const unsigned percent =
        progress.total == 0 ? 100 : static_cast<unsigned>(progress.done * 100 / progress.total);
    constexpr unsigned kWidth = 30;
    std::string line = "\r[";
    for (unsigned i = 0; i < kWidth; ++i) line += i < percent * kWidth / 100 ? '#' : '-';
    line += "] " + std::to_string(percent) + "% ";
    std::string item = U8(std::u16string(progress.item));
    if (item.size() > 35) item = "..." + item.substr(item.size() - 32);
    line += item;
    line.resize(79, ' ');
    Err(line);
    std::fflush(stderr);
  }

  void Finish() {
    if (!drawn_) return;
    Err("\r" + std::string(79, ' ') + "\r");
    std::fflush(stderr);
    drawn_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool drawn_ = false;
  Clock::time_point start_, last_;
};

bool ParseEpoch(const std::u16string& text, int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  return true;
}

// What the build command's options fill in.
struct BuildOptions {
  BuildInputs inputs;
  std::u16string keyPath, output;
  bool methodGiven = false;  // for the last --pack
};

// Applies one option's value; returns why the command line is wrong, or
// nothing. `name` is the option as given.
using ApplyOption = std::string (*)(BuildOptions& options, const std::string& name,
                                    const std::u16string& value);

struct BuildOption {
  const char16_t* names[2];  // the second may be null
  bool takesValue;
  ApplyOption apply;
};

std::string SetMethod(PackMethod& method, const std::string& name, const std::u16string& value) {
  if (!ParseMethod(value, method)) return name + " must be zlib or lzma, not '" + U8(value) + "'";
  return {};
}

template <StoredFile::Form kForm>
std::string AddStoredFile(BuildOptions& options, const std::string& name,
                          const std::u16string& value) {
  options.inputs.files.push_back(ParseStoredFile(value, kForm));
  options.methodGiven = false;
  if (options.inputs.files.back().path.empty()) return name + " needs a path";
  return {};
}

std::string SetPackMethod(BuildOptions& options, const std::string& name,
                          const std::u16string& value) {
  PackMethod method;
  std::string problem = SetMethod(method, name, value);
  if (!problem.empty()) return problem;
  std::vector<StoredFile>& files = options.inputs.files;
  if (files.empty() || files.back().form != StoredFile::Form::kPackage)
    return "--method belongs right behind a --pack";
  if (options.methodGiven) return "--method is given twice for one --pack";
  files.back().method = method;
  options.methodGiven = true;
  return {};
}

// Options that set one field of the inputs (or of the options) as given.
template <std::u16string BuildInputs::*kField>
std::string SetInput(BuildOptions& options, const std::string&, const std::u16string& value) {
  options.inputs.*kField = value;
  return {};
}
template <std::u16string BuildOptions::*kField>
std::string SetOption(BuildOptions& options, const std::string&, const std::u16string& value) {
  options.*kField = value;
  return {};
}
template <bool BuildInputs::*kFlag>
std::string SetFlag(BuildOptions& options, const std::string&, const std::u16string&) {
  options.inputs.*kFlag = true;
  return {};
}
template <PackMethod BuildInputs::*kField>
std::string SetInputMethod(BuildOptions& options, const std::string& name,
                           const std::u16string& value) {
  return SetMethod(options.inputs.*kField, name, value);
}

const BuildOption kBuildOptions[] = {
    {{u"--stub"}, true, SetInput<&BuildInputs::stubPath>},
    {{u"--main"}, true, SetInput<&BuildInputs::mainProgramPath>},
    {{u"--main-method"}, true, SetInputMethod<&BuildInputs::mainMethod>},
    {{u"--dir-method"}, true, SetInputMethod<&BuildInputs::directoryMethod>},
    {{u"--file"}, true, AddStoredFile<StoredFile::Form::kAsIs>},
    {{u"--pack"}, true, AddStoredFile<StoredFile::Form::kPackage>},
    {{u"--method"}, true, SetPackMethod},
    {{u"--text"}, true, AddStoredFile<StoredFile::Form::kText>},
    {{u"--name"}, true, SetInput<&BuildInputs::sfxName>},
    {{u"--cmdline"}, true, SetInput<&BuildInputs::commandLine>},
    {{u"--key"}, true, SetOption<&BuildOptions::keyPath>},
    {{u"-o", u"--output"}, true, SetOption<&BuildOptions::output>},
    {{u"--digest"}, false, SetFlag<&BuildInputs::textDigest>},
    {{u"--allow-foreign-key"}, false, SetFlag<&BuildInputs::allowForeignKey>},
};

const BuildOption* FindBuildOption(const ArgReader& reader) {
  for (const BuildOption& option : kBuildOptions) {
    for (const char16_t* name : option.names) {
      if (name != nullptr && reader.Is(name)) return &option;
    }
  }
  return nullptr;
}

// Fills `options` from the build command's arguments; returns -1 to go
// on, or an exit code.
int ParseBuildOptions(const std::vector<std::u16string>& args, const std::string& command,
                      BuildOptions& options) {
  ArgReader reader(args, 1);
  while (reader.Next()) {
    if (reader.Is(u"--help") || reader.Is(u"-h")) {
      Out(kBuildUsage);
      return kExitOk;
    }
    if (!reader.isOption())
      return UsageError(command, "unexpected argument '" + reader.name() + "'");
    const BuildOption* option = FindBuildOption(reader);
    if (option == nullptr) return UsageError(command, "unknown option '" + reader.name() + "'");
    std::u16string value;
    if (!option->takesValue && reader.hasInlineValue())
      return UsageError(command, reader.name() + " takes no value");
    if (option->takesValue && !reader.Value(value))
      return UsageError(command, reader.name() + " needs a value");
    const std::string problem = option->apply(options, reader.name(), value);
    if (!problem.empty()) return UsageError(command, problem);
  }
  const struct {
    const std::u16string& value;
    const char* missing;
  } required[] = {
      {options.inputs.stubPath, "--stub is required"},
      {options.inputs.mainProgramPath, "--main is required"},
      {options.keyPath, "--key is required"},
      {options.output, "-o OUTPUT is required"},
  };
  for (const auto& option : required) {
    if (option.value.empty()) return UsageError(command, option.missing);
  }

  std::u16string epoch;
  if (host::GetEnvironment("SOURCE_DATE_EPOCH", epoch) && !epoch.empty()) {
    int64_t seconds = 0;
    if (!ParseEpoch(epoch, seconds)) {
      return UsageError(
          command, "SOURCE_DATE_EPOCH is '" + U8(epoch) + "', not a number of seconds since 1970");
    }
    options.inputs.sourceDateEpoch = seconds;
  }
  return -1;
}

// "wrote 'setup.exe': 1234 bytes, 2 stored files, raw signature (key slot 1)"
std::string BuildSummary(const BuildInputs& inputs, const DsaPrivateKey& key,
                         const std::u16string& output) {
  std::string block = inputs.textDigest ? "text digest" : "raw signature";
  const int slot = FindKeySlot(key);
  if (!inputs.textDigest)
    block += slot >= 0 ? " (key slot " + std::to_string(slot) + ")" : " (foreign key)";
  host::FileStat stat;
  std::string why;
  host::Stat(output, stat, why);
  const size_t count = inputs.files.size();
  return "wrote " + Quoted(output) + ": " + std::to_string(stat.size) + " bytes, " +
         std::to_string(count) + " stored file" + (count == 1 ? "" : "s") + ", " + block + "\n";
}

int Build(const std::vector<std::u16string>& args) {
  BuildOptions options;
  const int parsed = ParseBuildOptions(args, "build", options);
  if (parsed >= 0) return parsed;

  DsaPrivateKey key;
  const PackResult loaded = LoadPrivateKey(options.keyPath, key);
  if (!loaded.ok()) return Report(loaded);
  options.inputs.key = &key;

  ProgressBar bar;
  PackResult built = BuildSetup(options.inputs, options.output,
                                [&](const BuildProgress& progress) { bar.Update(progress); });
  bar.Finish();
  if (built.error == PackError::kForeignKey)
    built.message += "; --allow-foreign-key builds it anyway";
  const int exit = Report(built);
  if (exit != kExitOk) return exit;
  Out(BuildSummary(options.inputs, key, options.output));
  return kExitOk;
}

// Takes the one SETUP operand and the options `handle` knows; returns -1
// to go on, or an exit code.
template <typename Handler>
int ParseSetupCommand(const std::vector<std::u16string>& args, const std::string& command,
                      const char* usage, std::u16string& setup, Handler handle,
                      const char* missing = "which setup file?") {
  ArgReader reader(args, 1);
  while (reader.Next()) {
    if (reader.Is(u"--help") || reader.Is(u"-h")) {
      Out(usage);
      return kExitOk;
    }
    if (reader.isOption()) {
      const int handled = handle(reader);
      if (handled >= 0) return handled;
      continue;
    }
    if (!setup.empty()) return UsageError(command, "unexpected argument '" + reader.name() + "'");
    setup = reader.current();
  }
  if (setup.empty()) return UsageError(command, missing);
  return -1;
}

void PrintPackage(const PackageHeader& header) {
  if (!header.valid) {
    Out(" (no package)\n");
    return;
  }
  Out(std::string(" (") + MethodName(header.method) + " package, " +
      std::to_string(header.unpackedSize) + " bytes unpacked)\n");
}

void PrintSetupInfo(const SetupInfo& info, bool withFiles) {
  if (!info.blockFound) return;
  Out("block         " + std::string(KindName(info.kind)) + ", signed length " +
      std::to_string(info.signedLength) + "\n");
  if (info.directoryLength == 0 && info.directoryOffset == 0) return;
  Out("directory     at " + std::to_string(info.directoryOffset) + ", " +
      std::to_string(info.directoryLength) + " bytes");
  PrintPackage(info.directoryPackage);
  if (!withFiles) return;
  Out("SFXN          '" + U8(info.sfxName) + "'\n");
  Out("CMDL          '" + U8(info.commandLineTemplate) + "'\n");
  if (info.hasMainProgram) {
    Out("main program  at " + std::to_string(info.mainProgramOffset) + ", " +
        std::to_string(info.mainProgramLength) + " bytes");
    PrintPackage(info.mainProgramPackage);
  } else {
    Out("main program  none\n");
  }
  Out("stored files  " + std::to_string(info.files.size()) + "\n");
  if (info.files.empty()) return;
  Out("      offset      length  time (UTC)           name\n");
  for (const SfxFileEntry& entry : info.files) {
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, "%12lu%12lu", static_cast<unsigned long>(entry.offset),
                  static_cast<unsigned long>(entry.length));
    Out(std::string(numbers) + "  " + UtcTimeText(entry.time) + "  " + U8(entry.name) + "\n");
  }
}

// "code signature  at 123, 1504 bytes, ends the file" and where the raw
// block stands beside it.
void PrintCodeSignature(const CodeSignatureInfo& code) {
  if (!code.present) {
    Out(std::string("code signature none") + (code.pe ? "" : " (no PE header)") + "\n");
    return;
  }
  Out("code signature at " + std::to_string(code.offset) + ", " + std::to_string(code.size) +
      " bytes, " + (code.endsFile ? "ends the file" : "does not end the file") +
      (code.wellFormed ? "" : ", no PKCS#7 entry") + " (its own check is a code-signing tool's)\n");
  switch (code.rawBlock) {
    case CodeSignatureInfo::RawBlock::kBeforeTable:
      Out("raw block     in front of the certificate table, " + std::to_string(code.padding) +
          " zero bytes between: where the stub finds it\n");
      break;
    case CodeSignatureInfo::RawBlock::kAtEnd:
      Out("raw block     at the end of the file, behind the code signature\n");
      break;
    case CodeSignatureInfo::RawBlock::kNone:
      Out("raw block     not where the stub looks\n");
      break;
  }
}

int List(const std::vector<std::u16string>& args) {
  std::u16string setup;
  const int parsed = ParseSetupCommand(args, "list", kListUsage, setup, [](ArgReader& reader) {
    return UsageError("list", "unknown option '" + reader.name() + "'");
  });
  if (parsed >= 0) return parsed;
  SetupInfo info;
  const PackResult read = ReadSetup(setup, info);
  // The setup's size and what was found, unless the file could not be read.
  if (read.error != PackError::kReadFailed && read.error != PackError::kOutOfMemory) {
    Out("setup         " + Quoted(setup) + ", " + std::to_string(info.fileSize) + " bytes\n");
    PrintSetupInfo(info, read.ok());
  }
  return Report(read);
}

int Verify(const std::vector<std::u16string>& args) {
  std::u16string setup, keys;
  bool keysGiven = false;
  const int parsed = ParseSetupCommand(args, "verify", kVerifyUsage, setup, [&](ArgReader& reader) {
    if (!reader.Is(u"--keys"))
      return UsageError("verify", "unknown option '" + reader.name() + "'");
    if (!reader.Value(keys)) return UsageError("verify", "--keys needs a value");
    keysGiven = true;
    return -1;
  });
  if (parsed >= 0) return parsed;

  KeyTable table;
  if (keysGiven) {
    std::vector<std::u16string> paths(1);
    for (char16_t c : keys) {
      if (c == u';')
        paths.emplace_back();
      else
        paths.back() += c;
    }
    if (paths.size() > kKeySlotCount) {
      return UsageError("verify",
                        "--keys names " + std::to_string(paths.size()) + " slots; there are four");
    }
    bool any = false;
    for (const auto& path : paths) any = any || !path.empty();
    if (!any) return UsageError("verify", "--keys names no key file");
    const PackResult loaded = ReadPublicKeyTable(paths, table);
    if (!loaded.ok()) return Report(loaded);
  }

  VerifyReport report;
  const PackResult verified = VerifySetup(setup, keysGiven ? &table : nullptr, report);
  PrintSetupInfo(report.info, false);
  if (verified.error != PackError::kReadFailed && verified.error != PackError::kOutOfMemory) {
    PrintCodeSignature(report.codeSignature);
  }
  if (verified.ok()) {
    if (report.info.kind == SignatureKind::TextDigest) {
      Out("digest        matches\n");
      // Anyone can append a matching digest: say so, so that no one reads
      // "accepted" as "signed".
      Out("authenticity  none: a text digest shows damage, not who made the file\n");
    } else {
      Out("signature     accepted by key slot " + std::to_string(report.keySlot) +
          (keysGiven ? " of the given keys\n" : " of this build's keys\n"));
    }
    Out("archive       main program and " + std::to_string(report.info.files.size()) +
        " stored file" + (report.info.files.size() == 1 ? "" : "s") + "\n");
    Out("result        accepted\n");
  }
  return Report(verified);
}

int Extract(const std::vector<std::u16string>& args) {
  std::u16string setup, directory, mainName = kSetupOvrName;
  const int parsed =
      ParseSetupCommand(args, "extract", kExtractUsage, setup, [&](ArgReader& reader) {
        if (reader.Is(u"-d") || reader.Is(u"--directory")) {
          if (!reader.Value(directory))
            return UsageError("extract", reader.name() + " needs a value");
          return -1;
        }
        if (reader.Is(u"--main-name")) {
          if (!reader.Value(mainName)) return UsageError("extract", "--main-name needs a value");
          return -1;
        }
        return UsageError("extract", "unknown option '" + reader.name() + "'");
      });
  if (parsed >= 0) return parsed;
  if (directory.empty()) return UsageError("extract", "-d DIR is required");
  const PackResult extracted = ExtractSetup(setup, directory, mainName);
  if (extracted.ok()) Out("extracted " + Quoted(setup) + " into " + Quoted(directory) + "\n");
  return Report(extracted);
}

int Sign(const std::vector<std::u16string>& args) {
  std::u16string file, keyPath;
  bool text = false, digest = false;
  const int parsed = ParseSetupCommand(
      args, "sign", kSignUsage, file,
      [&](ArgReader& reader) {
        if (reader.Is(u"--key")) {
          if (!reader.Value(keyPath)) return UsageError("sign", "--key needs a value");
          return -1;
        }
        if (reader.Is(u"--text") || reader.Is(u"--digest")) {
          if (reader.hasInlineValue()) return UsageError("sign", reader.name() + " takes no value");
          (reader.Is(u"--text") ? text : digest) = true;
          return -1;
        }
        return UsageError("sign", "unknown option '" + reader.name() + "'");
      },
      "which file?");
  if (parsed >= 0) return parsed;
  if (text && digest) return UsageError("sign", "--text and --digest exclude each other");
  if (!digest && keyPath.empty()) return UsageError("sign", "--key is required");
  const SignatureKind kind = text     ? SignatureKind::TextSignature
                             : digest ? SignatureKind::TextDigest
                                      : SignatureKind::RawSignature;
  DsaPrivateKey key;
  if (!keyPath.empty()) {
    const PackResult loaded = LoadPrivateKey(keyPath, key);
    if (!loaded.ok()) return Report(loaded);
  }
  const PackResult signedFile = SignFile(file, kind, keyPath.empty() ? nullptr : &key);
  if (signedFile.ok())
    Out("signed " + Quoted(file) + ": appended a " + KindName(kind) + " block\n");
  return Report(signedFile);
}

bool ParseSize(const std::u16string& text, uint32_t& value) {
  int64_t number = 0;
  if (!ParseEpoch(text, number) || number <= 0 || number > 0xFFFFFFFFll) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

int Codesign(const std::vector<std::u16string>& args) {
  std::u16string setup, keyPath, signer, output, tableSize;
  bool allowForeignKey = false;
  const int parsed =
      ParseSetupCommand(args, "codesign", kCodesignUsage, setup, [&](ArgReader& reader) {
        const struct {
          const char16_t* name;
          std::u16string* value;
        } valued[] = {{u"--key", &keyPath},
                      {u"--signer", &signer},
                      {u"--table-size", &tableSize},
                      {u"-o", &output},
                      {u"--output", &output}};
        for (const auto& option : valued) {
          if (!reader.Is(option.name)) continue;
          if (!reader.Value(*option.value))
            return UsageError("codesign", reader.name() + " needs a value");
          return -1;
        }
        if (reader.Is(u"--allow-foreign-key")) {
          if (reader.hasInlineValue())
            return UsageError("codesign", reader.name() + " takes no value");
          allowForeignKey = true;
          return -1;
        }
        return UsageError("codesign", "unknown option '" + reader.name() + "'");
      });
  if (parsed >= 0) return parsed;
  if (keyPath.empty()) return UsageError("codesign", "--key is required");
  if (signer.empty()) return UsageError("codesign", "--signer is required");
  CodeSignInputs inputs;
  if (!tableSize.empty() && !ParseSize(tableSize, inputs.tableSize)) {
    return UsageError("codesign",
                      "--table-size must be a number of bytes, not '" + U8(tableSize) + "'");
  }
  DsaPrivateKey key;
  const PackResult loaded = LoadPrivateKey(keyPath, key);
  if (!loaded.ok()) return Report(loaded);
  inputs.setupPath = setup;
  inputs.outputPath = output;
  inputs.key = &key;
  inputs.allowForeignKey = allowForeignKey;
  inputs.signer = ShellCodeSigner(signer);
  CodeSignReport report;
  const PackResult done = CodeSignSetup(inputs, report);
  if (done.ok()) {
    Out("code-signed " + Quoted(output.empty() ? setup : output) + ": certificate table at " +
        std::to_string(report.tableOffset) + ", " + std::to_string(report.tableSize) + " bytes, " +
        std::to_string(report.padding) + " zero bytes behind the raw block; the signer ran " +
        std::to_string(report.signerRuns) + (report.signerRuns == 1 ? " time\n" : " times\n"));
  }
  return Report(done);
}

int RunCommand(const std::vector<std::u16string>& args) {
  if (args.empty()) {
    Err(kMainUsage);
    return kExitUsage;
  }
  const std::u16string& command = args[0];
  if (command == u"--help" || command == u"-h" || command == u"help") {
    Out(kMainUsage);
    return kExitOk;
  }
  if (command == u"--version") {
    Out("sfxpack 1.0\n");
    return kExitOk;
  }
  if (command == u"build") return Build(args);
  if (command == u"list") return List(args);
  if (command == u"verify") return Verify(args);
  if (command == u"extract") return Extract(args);
  if (command == u"sign") return Sign(args);
  if (command == u"codesign") return Codesign(args);
  return UsageError("", "unknown command '" + U8(command) + "'");
}

}  // namespace

int RunSfxpack(const std::vector<std::u16string>& args) {
  try {
    return RunCommand(args);
  } catch (const std::bad_alloc&) {
    Err("sfxpack: not enough memory\n");
  } catch (const std::exception& error) {
    Err(std::string("sfxpack: internal error: ") + error.what() + "\n");
  }
  return kExitFailed;
}

}  // namespace sfx::pack
