#include "sfxpack/cli.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "common/u16.h"
#include "sfxpack/file_signing.h"
#include "sfxpack/host.h"
#include "sfxpack/output_file.h"
#include "sfxpack/setup_builder.h"
#include "sfxpack/setup_reader.h"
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
    "Exit 0 when the stub would accept it, 1 when it would refuse it.\n"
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
  if (text == u"zlib") method = PackMethod::kZlib;
  else if (text == u"lzma") method = PackMethod::kLzma;
  else return false;
  return true;
}

const char* MethodName(PackMethod method) { return method == PackMethod::kLzma ? "lzma" : "zlib"; }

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

// Reads a private key, with the message in the tool's form.
PackResult LoadKey(const std::u16string& path, DsaPrivateKey& key) {
  host::File file;
  host::FileStat stat;
  std::string why;
  if (!host::Stat(path, stat, why) || !file.OpenRead(path, why)) {
    return Failure(PackError::kReadFailed, "cannot read key file " + Quoted(path) + ": " + why);
  }
  if (stat.directory) return Failure(PackError::kReadFailed, "cannot read key file " + Quoted(path) + ": it is a folder");
  if (stat.size > 64 * 1024) {
    return Failure(PackError::kBadKey, "cannot read key file " + Quoted(path) + ": too large for a PEM key");
  }
  std::string pem(static_cast<size_t>(stat.size), '\0');
  if (!pem.empty() && !file.Read(pem.data(), pem.size(), why)) {
    return Failure(PackError::kReadFailed, "cannot read key file " + Quoted(path) + ": " + why);
  }
  const SignResult parsed = ParseDsaPrivateKey(pem, key);
  std::fill(pem.begin(), pem.end(), '\0');
  if (!parsed.ok()) return Failure(PackError::kBadKey, "cannot read key file " + Quoted(path) + ": " + parsed.message);
  return {};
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

int Build(const std::vector<std::u16string>& args) {
  const std::string command = "build";
  SetupSpec setupSpec;
  std::u16string keyPath, output;
  bool methodGiven = false;   // for the last --pack
  ArgReader reader(args, 1);
  while (reader.Next()) {
    if (reader.Is(u"--help") || reader.Is(u"-h")) {
      Out(kBuildUsage);
      return kExitOk;
    }
    if (!reader.isOption()) return UsageError(command, "unexpected argument '" + reader.name() + "'");
    if (reader.Is(u"--digest") || reader.Is(u"--allow-foreign-key")) {
      if (reader.hasInlineValue()) return UsageError(command, reader.name() + " takes no value");
      (reader.Is(u"--digest") ? setupSpec.textDigest : setupSpec.allowForeignKey) = true;
      continue;
    }
    std::u16string value;
    const bool known = reader.Is(u"--stub") || reader.Is(u"--main") || reader.Is(u"--main-method") ||
                       reader.Is(u"--dir-method") || reader.Is(u"--file") || reader.Is(u"--pack") ||
                       reader.Is(u"--method") || reader.Is(u"--text") || reader.Is(u"--name") ||
                       reader.Is(u"--cmdline") || reader.Is(u"--key") || reader.Is(u"-o") ||
                       reader.Is(u"--output");
    if (!known) return UsageError(command, "unknown option '" + reader.name() + "'");
    if (!reader.Value(value)) return UsageError(command, reader.name() + " needs a value");
    PackMethod method;
    if (reader.Is(u"--stub")) {
      setupSpec.stubPath = value;
    } else if (reader.Is(u"--main")) {
      setupSpec.mainProgramPath = value;
    } else if (reader.Is(u"--main-method") || reader.Is(u"--dir-method") || reader.Is(u"--method")) {
      if (!ParseMethod(value, method)) {
        return UsageError(command, reader.name() + " must be zlib or lzma, not '" + U8(value) + "'");
      }
      if (reader.Is(u"--main-method")) {
        setupSpec.mainMethod = method;
      } else if (reader.Is(u"--dir-method")) {
        setupSpec.directoryMethod = method;
      } else {
        if (setupSpec.files.empty() || setupSpec.files.back().form != StoredFile::Form::kPackage) {
          return UsageError(command, "--method belongs right behind a --pack");
        }
        if (methodGiven) return UsageError(command, "--method is given twice for one --pack");
        setupSpec.files.back().method = method;
        methodGiven = true;
      }
    } else if (reader.Is(u"--file") || reader.Is(u"--pack") || reader.Is(u"--text")) {
      const StoredFile::Form form = reader.Is(u"--file")   ? StoredFile::Form::kAsIs
                                    : reader.Is(u"--pack") ? StoredFile::Form::kPackage
                                                           : StoredFile::Form::kText;
      setupSpec.files.push_back(ParseStoredFile(value, form));
      if (setupSpec.files.back().path.empty()) return UsageError(command, reader.name() + " needs a path");
      methodGiven = false;
    } else if (reader.Is(u"--name")) {
      setupSpec.sfxName = value;
    } else if (reader.Is(u"--cmdline")) {
      setupSpec.commandLine = value;
    } else if (reader.Is(u"--key")) {
      keyPath = value;
    } else {
      output = value;
    }
  }
  if (setupSpec.stubPath.empty()) return UsageError(command, "--stub is required");
  if (setupSpec.mainProgramPath.empty()) return UsageError(command, "--main is required");
  if (keyPath.empty()) return UsageError(command, "--key is required");
  if (output.empty()) return UsageError(command, "-o OUTPUT is required");

  std::u16string epoch;
  if (host::GetEnvironment("SOURCE_DATE_EPOCH", epoch) && !epoch.empty()) {
    int64_t seconds = 0;
    if (!ParseEpoch(epoch, seconds)) {
      return UsageError(command, "SOURCE_DATE_EPOCH is '" + U8(epoch) + "', not a number of seconds since 1970");
    }
    setupSpec.sourceDateEpoch = seconds;
  }

  DsaPrivateKey key;
  const PackResult loaded = LoadKey(keyPath, key);
  if (!loaded.ok()) return Report(loaded);
  setupSpec.key = &key;

  ProgressBar bar;
  const PackResult built = BuildSetup(setupSpec, output, [&](const BuildProgress& progress) { bar.Update(progress); });
  bar.Finish();
  if (built.error == PackError::kBadKey && built.message.find("foreign key") != std::string::npos) {
    PackResult hinted = built;
    hinted.message += "; --allow-foreign-key builds it anyway";
    return Report(hinted);
  }
  const int exit = Report(built);
  if (exit != kExitOk) return exit;

  std::string block = setupSpec.textDigest ? "text digest" : "raw signature";
  const int slot = FindKeySlot(key);
  if (!setupSpec.textDigest) block += slot >= 0 ? " (key slot " + std::to_string(slot) + ")" : " (foreign key)";
  host::FileStat stat;
  std::string why;
  host::Stat(output, stat, why);
  Out("wrote " + Quoted(output) + ": " + std::to_string(stat.size) + " bytes, " +
      std::to_string(setupSpec.files.size()) + " stored file" + (setupSpec.files.size() == 1 ? "" : "s") + ", " + block +
      "\n");
  return kExitOk;
}

// Takes the one SETUP operand and the options `handle` knows; returns -1
// to go on, or an exit code.
template <typename Handler>
int ParseSetupCommand(const std::vector<std::u16string>& args, const std::string& command, const char* usage,
                      std::u16string& setup, Handler handle, const char* missing = "which setup file?") {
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
  Out(std::string(" (") + MethodName(header.method) + " package, " + std::to_string(header.unpackedSize) +
      " bytes unpacked)\n");
}

void PrintSetupInfo(const SetupInfo& info, bool withFiles) {
  if (!info.blockFound) return;
  Out("block         " + std::string(KindName(info.kind)) + ", signed length " + std::to_string(info.signedLength) +
      "\n");
  if (info.directoryLength == 0 && info.directoryOffset == 0) return;
  Out("directory     at " + std::to_string(info.directoryOffset) + ", " + std::to_string(info.directoryLength) +
      " bytes");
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

int List(const std::vector<std::u16string>& args) {
  std::u16string setup;
  const int parsed = ParseSetupCommand(args, "list", kListUsage, setup, [](ArgReader& reader) {
    return UsageError("list", "unknown option '" + reader.name() + "'");
  });
  if (parsed >= 0) return parsed;
  SetupInfo info;
  const PackResult read = ReadSetup(setup, info);
  if (read.error != PackError::kReadFailed) {
    Out("setup         " + Quoted(setup) + ", " + std::to_string(info.fileSize) + " bytes\n");
    PrintSetupInfo(info, read.ok());
  }
  return Report(read);
}

int Verify(const std::vector<std::u16string>& args) {
  std::u16string setup, keys;
  bool keysGiven = false;
  const int parsed = ParseSetupCommand(args, "verify", kVerifyUsage, setup, [&](ArgReader& reader) {
    if (!reader.Is(u"--keys")) return UsageError("verify", "unknown option '" + reader.name() + "'");
    if (!reader.Value(keys)) return UsageError("verify", "--keys needs a value");
    keysGiven = true;
    return -1;
  });
  if (parsed >= 0) return parsed;

  KeyTable table;
  if (keysGiven) {
    std::vector<std::u16string> paths(1);
    for (char16_t c : keys) {
      if (c == u';') paths.emplace_back();
      else paths.back() += c;
    }
    if (paths.size() > kKeySlotCount) {
      return UsageError("verify", "--keys names " + std::to_string(paths.size()) + " slots; there are four");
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
  if (verified.ok()) {
    if (report.info.kind == SignatureKind::TextDigest) {
      Out("digest        matches\n");
    } else {
      Out("signature     accepted by key slot " + std::to_string(report.keySlot) +
          (keysGiven ? " of the given keys\n" : " of this build's keys\n"));
    }
    Out("archive       main program and " + std::to_string(report.info.files.size()) + " stored file" +
        (report.info.files.size() == 1 ? "" : "s") + "\n");
    Out("result        accepted\n");
  }
  return Report(verified);
}

int Extract(const std::vector<std::u16string>& args) {
  std::u16string setup, directory, mainName = u"setup.ovr";
  const int parsed = ParseSetupCommand(args, "extract", kExtractUsage, setup, [&](ArgReader& reader) {
    if (reader.Is(u"-d") || reader.Is(u"--directory")) {
      if (!reader.Value(directory)) return UsageError("extract", reader.name() + " needs a value");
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
  const int parsed = ParseSetupCommand(args, "sign", kSignUsage, file, [&](ArgReader& reader) {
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
  }, "which file?");
  if (parsed >= 0) return parsed;
  if (text && digest) return UsageError("sign", "--text and --digest exclude each other");
  if (!digest && keyPath.empty()) return UsageError("sign", "--key is required");
  const SignatureKind kind =
      text ? SignatureKind::TextSignature : digest ? SignatureKind::TextDigest : SignatureKind::RawSignature;
  DsaPrivateKey key;
  if (!keyPath.empty()) {
    const PackResult loaded = LoadKey(keyPath, key);
    if (!loaded.ok()) return Report(loaded);
  }
  const PackResult signedFile = SignFile(file, kind, keyPath.empty() ? nullptr : &key);
  if (signedFile.ok()) Out("signed " + Quoted(file) + ": appended a " + KindName(kind) + " block\n");
  return Report(signedFile);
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
