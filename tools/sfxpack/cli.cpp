/*
 * The sfxpack command line: RunSfxpack hands the words to RunCommand, which declares the commands
 * build, list, verify, extract, sign, codesign and help with CLI11, replaces each "--from FILE" of
 * build by that file's options, parses, and calls the one chosen command's function. Option
 * callbacks run while CLI11 parses, in command-line order, and keep only the first problem in a
 * ParseState, which is then reported as a usage error in this tool's own words. Each command
 * function checks its options and inputs, calls the library (BuildSetup, ReadSetup,
 * VerifySetupOrFile, ExtractSetup, SignFile, CodeSignSetup) and maps the PackResult to an exit
 * code through Report. All text goes through Out, Detail, Data and Err, which read two file-level
 * settings: verbosity, set once after parsing, and stdoutTaken, set by TakeStdout before a command
 * writes a file to the standard output.
 */
#include "sfxpack/cli.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>

#include "common/u16.h"
#include "sfxpack/code_signing.h"
#include "sfxpack/file_signing.h"
#include "sfxpack/host.h"
#include "sfxpack/keys.h"
#include "sfxpack/output_file.h"
#include "sfxpack/pe_image.h"
#include "sfxpack/progress.h"
#include "sfxpack/setup_builder.h"
#include "sfxpack/setup_reader.h"
#include "sfxpack/texts.h"
#include "signature/key_table.h"
#include "signature/sign.h"

namespace sfx::pack {
namespace {

// The top-level description; HelpFormatter::make_help puts an app's description first, so this is
// what heads the main help.
const char kMainUsage[] =
    "usage: sfxpack <command> [options]\n"
    "\n"
    "Builds and inspects self-extracting setup files.\n";

// The lists under "Exit codes:" and "Environment:" are also the manual
// page's sections of those names (make_docs.py): keep their layout.
const char kMainFooter[] =
    "'sfxpack help COMMAND' or 'sfxpack COMMAND --help' describes a command.\n"
    "An option given twice that takes one value is an error; an option's value\n"
    "that starts with '-' is given as --option=VALUE.\n"
    "\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  failure, a refused setup included\n"
    "  2  wrong command line\n"
    "\n"
    "Environment:\n"
    "  SOURCE_DATE_EPOCH  build: the time of every stored file, in seconds since\n"
    "                     1970 (default: each file's last-write time), so that the\n"
    "                     same inputs give the same setup byte for byte\n"
    "  SFXPACK_UNSIGNED   codesign: set for the signer, the program to sign\n"
    "  SFXPACK_SIGNED     codesign: set for the signer, where it leaves the result\n";

// Passed to AddCommand as the build command's description, so its help starts with this usage
// line.
const char kBuildUsage[] =
    "usage: sfxpack build --stub STUB --main PROGRAM --key PRIVATE.pem -o OUTPUT [options]\n"
    "\n"
    "Writes the stub, the stored files (in the order given), the main program's\n"
    "package, the directory and the trailer, and signs the whole file.\n";

// Becomes build's footer, with kPassphraseNote appended in RunCommand; make_help prints it after
// the options, behind a blank line.
const char kBuildFooter[] =
    "NAME is the name the file lands under (default: its own file name). PATH is\n"
    "taken whole when such a file exists; otherwise it is split at its first '='.\n"
    "A folder stores its files, sorted by name (it must hold no sub-folders: the\n"
    "stub creates none). Stored times are the files' last-write times, or\n"
    "SOURCE_DATE_EPOCH when that is set.\n"
    "\n"
    "--from FILE reads options from a description file: one option a line, its\n"
    "name without the dashes, a blank and its value (the rest of the line, blanks\n"
    "and '=' included), or the name alone for a flag; '#' starts a comment line.\n"
    "Relative paths in it are taken from the file's folder. Lines go where\n"
    "--from stands, so the order of --file, --pack, --text and --method holds.\n";

// The codesign command's description: its usage line and how the outside signer is run.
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
    "the stub's check; a code signature it already carries is replaced.\n";

// The list command's description; list names the signing key but leaves the verdict to verify.
const char kListUsage[] =
    "usage: sfxpack list SETUP\n"
    "\n"
    "Shows the block at the end of SETUP, the setup name, the command-line\n"
    "template, the main program's stretch and every stored file with its offset,\n"
    "length and time (UTC). Checks no signature (see verify).\n";

// The verify command's description, covering both a setup and a single signed file.
const char kVerifyUsage[] =
    "usage: sfxpack verify FILE [--keys K0;K1;K2;K3]\n"
    "\n"
    "Checks a setup as the stub checks its own file: the signature or digest, the\n"
    "trailer, the directory, the main program's package and the stored names.\n"
    "Exit 0 when the stub would accept it, 1 when it would refuse it. Also tells\n"
    "whether the setup carries a code signature, where it stands and whether the\n"
    "raw block stands where the stub finds it (the code signature itself is for\n"
    "code-signing tools to check). A code signature that hides the raw block from\n"
    "the stub, or that was added after the raw signature, is refused with why.\n"
    "\n"
    "A FILE that is no setup (no trailer in front of its block) but ends with a\n"
    "raw signature, text signature or text digest block, as 'sfxpack sign' writes\n"
    "them, is checked as a single signed file, the way the stub checks one: the\n"
    "signature against the keys (a raw block: slots 1, 0 and 2; a text block:\n"
    "slots 1, 3, 0 and 2), or the digest against the content. verify names the\n"
    "block, the key slot that signed it (a digest proves no authorship) and the\n"
    "verdict, with exit 0 or 1. A file with neither a setup nor a block is\n"
    "refused (exit 1).\n";

// The pass phrase options of every command that takes --key.
const char kPassphraseNote[] =
    "An encrypted key (openssl pkey -aes256, openssl dsa -aes256) is opened with\n"
    "the pass phrase from --passphrase-file, else --passphrase-env, else a prompt\n"
    "on the terminal when there is one; never from the command line itself.\n";

// The help text of verify's --keys; make_option_desc wraps it to fit beside the option names.
const char kKeysHelp[] =
    "check against these public keys (PEM, as 'openssl pkey -pubout' writes them) for key "
    "slots 0 to 3 instead of this build's; an empty or missing entry leaves its slot empty";

// The extract command's description.
const char kExtractUsage[] =
    "usage: sfxpack extract SETUP -d DIR [--main-name NAME]\n"
    "\n"
    "Opens SETUP with the stub's own reader (so it must verify with this build's\n"
    "keys) and writes the unpacked main program as setup.ovr and every stored file,\n"
    "byte for byte with its time, into DIR, which is created when missing.\n"
    "Runs nothing.\n";

// The sign command's description.
const char kSignUsage[] =
    "usage: sfxpack sign --key PRIVATE.pem [--text | --digest] [-o OUTPUT] FILE\n"
    "\n"
    "Appends a block covering all of FILE: a raw signature block (default), or\n"
    "CR LF and a text signature block (--text; FILE must be plain text), or CR LF\n"
    "and a text digest block (--digest; no key needed). FILE is replaced only\n"
    "when the signed file is complete; with -o the signed file goes to OUTPUT\n"
    "instead (replaced only when complete) and FILE stays as it is. A file that\n"
    "already carries a block is refused.\n";

// The help command's description.
const char kHelpUsage[] =
    "usage: sfxpack help [COMMAND]\n"
    "\n"
    "Describes COMMAND, or lists the commands.\n";

// -q: nothing on stdout but what was asked for (JSON); -v: details too.
enum class Verbosity { kQuiet, kNormal, kVerbose };
// Set once in RunCommand after a successful parse, from -q and -v; until then it stays kNormal, so
// the help printed for --help and every message written before that point are not silenced.
Verbosity verbosity = Verbosity::kNormal;

// Set while the standard output carries a file ("-o -"): the report then
// goes to stderr.
bool stdoutTaken = false;

// The command's report on stdout; nothing under -q.
void Out(const std::string& text) {
  // The report goes to stderr once stdoutTaken is set, so that it never mixes with the bytes of a
  // file being written to the standard output.
  if (verbosity != Verbosity::kQuiet) std::fputs(text.c_str(), stdoutTaken ? stderr : stdout);
}
// Details that only -v shows.
void Detail(const std::string& text) {
  // Shown only under -v, and diverted to stderr the same way as Out.
  if (verbosity == Verbosity::kVerbose) std::fputs(text.c_str(), stdoutTaken ? stderr : stdout);
}
// Output the user asked for by an option (JSON): written even under -q.
void Data(const std::string& text) { std::fputs(text.c_str(), stdout); }
// Errors and warnings always reach stderr, whatever the verbosity, so -q still shows them.
void Err(const std::string& text) { std::fputs(text.c_str(), stderr); }

// Every message starts with "sfxpack: "; a wrong command line adds where
// to read more.
int UsageError(const std::string& command, const std::string& message) {
  // Every caller returns this function's result as its exit code, so a usage error always ends the
  // run with kExitUsage.
  Err("sfxpack: " + message + "\n");
  // An empty command (an unknown first word, or none) points to the main help; otherwise the hint
  // names the command, as in "Try 'sfxpack build --help'.".
  Err("Try '" + (command.empty() ? std::string("sfxpack") : "sfxpack " + command) + " --help'.\n");
  // The same code for every wrong command line, distinct from kExitFailed, which marks a failed
  // operation.
  return kExitUsage;
}

// How messages name an output: "-" is the standard output.
std::string OutputText(const std::u16string& output) {
  // The exact text "-" is reported as the standard output, any other output as its quoted name.
  return IsStandardOutput(output) ? "the standard output" : Quoted(output);
}

// "-o -": the file goes to the standard output, unless that is a terminal.
// Returns -1 to go on, or an exit code.
int TakeStdout(const std::string& command, const std::u16string& output) {
  // Any output other than "-" leaves the streams as they are; -1 is this file's "go on" value,
  // which callers test with ">= 0".
  if (!IsStandardOutput(output)) return -1;
  // Refused while stdout is a terminal, so that a binary setup is never written to one.
  if (host::StdoutIsTerminal()) {
    return UsageError(command, "the standard output is a terminal; redirect it, or give -o FILE");
  }
  // From here on Out and Detail write to stderr; this is the only place where stdoutTaken is set.
  stdoutTaken = true;
  return -1;
}

// Prints every warning first, also for a result that succeeded, then maps the result to kExitOk or
// kExitFailed with its message; this is the single point where a PackResult becomes an exit code.
int Report(const PackResult& result) {
  for (const std::string& warning : result.warnings) Err("sfxpack: warning: " + warning + "\n");
  if (result.ok()) return kExitOk;
  Err("sfxpack: " + result.message + "\n");
  return kExitFailed;
}

// Refuses a pipe (or "-", the standard input) where a file must be read
// from its end or more than once. Returns -1 to go on, or an exit code.
int RefusePipe(const std::u16string& path, const std::string& what) {
  // Stat failures are not reported here: a path that cannot be examined passes, and the operation
  // that reads it says why.
  host::FileStat stat;
  std::string why;
  // "-" is refused without a look at the file system; any other path is refused when the host
  // reports it as a stream.
  if (path == u"-" || (host::Stat(path, stat, why) && stat.stream)) {
    // Reported as a failed read (exit 1), not as a usage error.
    return Report(Failure(PackError::kReadFailed,
                          "cannot read " + what + " from a pipe (" + Quoted(path) +
                              "): sfxpack needs a file it can seek in; save it to a file first"));
  }
  return -1;
}

// Short form of ToUtf8 for building messages.
std::string U8(const std::u16string& text) { return ToUtf8(text); }

// Accepts only the exact lowercase words; on any other text `method` is left untouched and false
// is returned.
bool ParseMethod(const std::u16string& text, PackMethod& method) {
  if (text == u"zlib")
    method = PackMethod::kZlib;
  else if (text == u"lzma")
    method = PackMethod::kLzma;
  else
    return false;
  // Reached for both accepted words.
  return true;
}

// A stored file as given, PATH[=NAME] still whole in `path`; split by
// ResolveStoredFiles once the command line is read.
StoredFile ParseStoredFile(const std::u16string& text, StoredFile::Form form) {
  // The name stays empty here; ResolveStoredFiles later decides whether the text is a whole path
  // or PATH=NAME, which needs the file system.
  StoredFile file;
  file.form = form;
  // The whole option value, '=' and all, so that a path that itself holds '=' can still be matched
  // as it stands.
  file.path = text;
  return file;
}

// Adds a separator only when one is missing: "out/" with "a" gives "out/a", "out" with "a" gives
// "out", the host's separator and "a"; an empty folder gives the bare name.
std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty() || host::IsPathSeparator(folder.back())) return folder + name;
  return folder + host::PathSeparator() + name;
}

// A progress bar on stderr, drawn only when stderr is a terminal, the
// command is not quiet (-q) and writes no JSON, and the work has already
// taken a while; redrawn at most ten times a second, so that drawing costs
// nothing however often the work reports.
class ProgressBar {
 public:
  // Decided once: `wanted` is false for verify's JSON run, and verbosity must already be set when
  // a bar is made, which holds because every bar is created inside a command function, after
  // parsing.
  explicit ProgressBar(bool wanted = true)
      : enabled_(wanted && verbosity != Verbosity::kQuiet && host::StderrIsTerminal()),
        start_(Clock::now()) {}
  // Clears a line that is still drawn when the bar goes out of scope, for example on an early
  // return.
  ~ProgressBar() { Finish(); }

  // Every report costs one clock read at most; the redraw itself is rare.
  void Update(const Progress& progress) {
    if (!enabled_) return;
    const auto now = Clock::now();
    // Nothing is drawn during the first half second, so quick operations never show a bar.
    if (now - start_ < std::chrono::milliseconds(500)) return;
    // Once drawn, the line is redrawn at most every 100 ms.
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    // The carriage return overwrites the same line each time; ProgressLine is given kWidth so the
    // line fits.
    Err("\r" + ProgressLine(progress, kWidth));
    std::fflush(stderr);
  }

  // The callback for the library's operations.
  ProgressFn Callback() {
    // A disabled bar hands the library an empty function rather than one that would be called and
    // do nothing.
    if (!enabled_) return {};
    // Captures `this`: the bar must outlive the operation that uses this callback, as each
    // caller's local bar does.
    return [this](const Progress& progress) { Update(progress); };
  }

  // Commands call this before Report, so that an error or summary starts on a clean line and not
  // behind the bar.
  void Finish() {
    if (!drawn_) return;
    // Erases by overwriting kWidth columns with blanks and returning to the line's start.
    Err("\r" + std::string(kWidth, ' ') + "\r");
    std::fflush(stderr);
    // Makes a second call, such as the destructor's after an explicit Finish, do nothing.
    drawn_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // One column short of 80, so that the line never wraps on an 80-column terminal.
  static constexpr size_t kWidth = 79;
  bool enabled_;
  bool drawn_ = false;
  Clock::time_point start_, last_;
};

// Accepts only plain decimal digits: no sign, blank or '+'. At most 18 digits, so the value cannot
// overflow int64_t; "1700000000" gives 1700000000, while "" and "-1" give false. Also used for
// --jobs and through ParseSize for --table-size.
bool ParseEpoch(const std::u16string& text, int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  return true;
}

// The command line's parts that are read as given, one occurrence at a time
// and in order (CLI11 runs their callbacks while it parses), so that the
// first problem is reported in our words and --method can follow its --pack.
struct ParseState {
  // Only the first problem is kept, so the report names the earliest mistake on the line.
  std::string problem;         // the first problem met; empty when none
  // Names of single-valued options already met; AddSingle adds to it and refuses a second
  // occurrence.
  std::set<std::string> seen;  // single-valued options already given

  // An empty `why` changes nothing, so apply functions return an empty string for a good value and
  // their result can always be passed here.
  void Fail(const std::string& why) {
    if (problem.empty()) problem = why;
  }
};

// Adds an option that takes one value and may be given once; `apply`
// returns why the value is wrong, or nothing.
CLI::Option* AddSingle(CLI::App* app, ParseState& state, const std::string& names,
                       const std::string& typeName, const std::string& help,
                       std::function<std::string(const std::u16string&)> apply) {
  // CLI11's own callback does nothing; the value is handled per occurrence by the `each` callback
  // below.
  auto* option = app->add_option_function<std::string>(
      names, [](const std::string&) {}, help);
  // The name CLI11 reports for this option, used both as the key in `seen` and in messages.
  const std::string name = option->get_name();
  // Runs once for each occurrence of the option, in the order given.
  option->each([&state, name, apply](const std::string& value) {
    // A repeat is refused before `apply`, so a second value never replaces the first.
    if (!state.seen.insert(name).second) return state.Fail(name + " is given more than once");
    // The value reaches `apply` as UTF-16; whatever `apply` returns becomes the problem when none
    // was recorded before.
    state.Fail(apply(FromUtf8(value)));
  });
  // trigger_on_parse makes the callbacks run while CLI11 parses, so they see the options in
  // command-line order; TakeAll lets a repeat reach the callback here instead of meeting CLI11's
  // own policy.
  option->type_name(typeName)->trigger_on_parse()->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
  return option;
}

CLI::Option* AddText(CLI::App* app, ParseState& state, const std::string& names,
                     const std::string& typeName, const std::string& help, std::u16string& target) {
  // The target is filled at most once, since AddSingle refuses any repeat before this lambda runs.
  return AddSingle(app, state, names, typeName, help, [&target](const std::u16string& value) {
    target = value;
    // Any text is accepted: an empty value is left for later checks such as CheckBuildOptions.
    return std::string();
  });
}

// Adds an option that may be given any number of times, each in turn.
CLI::Option* AddRepeated(CLI::App* app, ParseState& state, const std::string& names,
                         const std::string& typeName, const std::string& help,
                         std::function<std::string(const std::u16string&)> apply) {
  // Same scheme as AddSingle, without the `seen` check.
  auto* option = app->add_option_function<std::string>(
      names, [](const std::string&) {}, help);
  // Each occurrence is applied in turn, which is what lets --file, --pack, --text and --method
  // build up the list of stored files in order.
  option->each([&state, apply](const std::string& value) { state.Fail(apply(FromUtf8(value))); });
  // TakeAll keeps every occurrence; trigger_on_parse keeps them in command-line order.
  option->type_name(typeName)->trigger_on_parse()->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
  return option;
}

CLI::Option* AddFlag(CLI::App* app, const std::string& names, const std::string& help,
                     bool& target) {
  // With flag overrides disabled, "--digest=VALUE" is a parse error, which ExplainParseError turns
  // into "--digest takes no value".
  return app->add_flag(names, target, help)->disable_flag_override();
}

// `text` broken into lines of at most `width` characters at blanks.
std::string Wrap(const std::string& text, size_t width) {
  // `out` holds finished lines, `line` the one being filled.
  std::string out, line;
  size_t at = 0;
  // Greedy wrapping: each word goes on the current line unless it would pass `width`.
  while (at < text.size()) {
    // Words are split at single blanks; a word without a blank after it runs to the end of the
    // text.
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // A word longer than `width` is never split: it gets a line of its own. For width 10, "aaa bbb
    // cccc" gives "aaa bbb" and then "cccc", because 7 + 1 + 4 exceeds 10.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    // Words are joined by one blank, so the first word of a line has none in front.
    line += (line.empty() ? "" : " ") + word;
    // Skips the blank; when `end` is the text's size, this steps past the end and stops the loop.
    at = end + 1;
  }
  // No newline after the last line; the caller adds its own layout.
  return out + line;
}

// Help as this tool has always shown it: the usage line and what the command
// does first, then the generated list of options and commands, then notes.
class HelpFormatter : public CLI::Formatter {
 public:
  // The width of the column that holds option and command names.
  HelpFormatter() { column_width(28); }

  // Replaces CLI11's layout: the app's description (this tool's usage text) first, then options,
  // commands and footer.
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override {
    std::string out = app->get_description();
    // Always empty here, since make_positionals below returns nothing.
    out += make_positionals(app);
    out += make_groups(app, mode);
    out += make_subcommands(app, mode);
    const std::string footer = app->get_footer();
    // A blank line separates the footer from the lists above.
    if (!footer.empty()) out += "\n" + footer;
    return out;
  }
  // Descriptions wrapped to fit 80 columns beside the option names.
  std::string make_option_desc(const CLI::Option* option) const override {
    // 79 minus the 28-column name column leaves 51 characters a line for each description.
    return Wrap(option->get_description(), 79 - get_column_width());
  }
  // A command in the list of commands: its name and its one-line summary.
  std::string make_subcommand(const CLI::App* sub) const override {
    // The command's name, indented and padded to the name column, then its summary, which
    // AddCommand keeps as the command's group.
    std::string line = "  " + sub->get_name();
    line.resize(get_column_width(), ' ');
    return line + sub->get_group() + "\n";
  }
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode) const override {
    std::string out;
    // An empty filter asks CLI11 for all subcommands.
    for (const CLI::App* sub : app->get_subcommands({})) out += make_subcommand(sub);
    // The "commands:" heading appears only when the app has commands, so a command's own help
    // shows no empty list.
    return out.empty() ? out : "\ncommands:\n" + out;
  }
  std::string make_positionals(const CLI::App*) const override {
    // The operands are named in the usage line.
    return {};
  }
};

// What the build command's options fill in.
struct BuildOptions {
  // Filled by the callbacks from AddBuildOptions while CLI11 parses, then checked and completed by
  // Build.
  BuildInputs inputs;
  // Kept outside `inputs`: the key file is loaded in Build, and the output is passed to BuildSetup
  // apart from the inputs.
  std::u16string keyPath, output;
  // Filled by AddPassphraseOptions.
  PassphraseSource passphrase;
  // Whether the last --pack has had its --method; each --file, --pack or --text resets it.
  bool methodGiven = false;  // for the last --pack
};

// --passphrase-file and --passphrase-env, for an encrypted --key; a terminal
// is asked when neither is given.
void AddPassphraseOptions(CLI::App* app, ParseState& state, PassphraseSource& source) {
  // The terminal is asked unless a file or variable is given, as kPassphraseNote describes; this
  // is set before parsing, so it holds for every command that calls this function.
  source.terminal = true;
  AddText(app, state, "--passphrase-file", "FILE",
          "the pass phrase of an encrypted key: the first line of FILE", source.file);
  AddSingle(app, state, "--passphrase-env", "NAME",
            "the pass phrase of an encrypted key: the environment variable NAME (when no "
            "--passphrase-file is given)",
            [&source](const std::u16string& value) {
              // An empty name or one holding '=' cannot name an environment variable, so it is
              // refused while parsing.
              if (value.empty() || value.find(u'=') != std::u16string::npos)
                return "--passphrase-env needs the name of an environment variable, not '" +
                       U8(value) + "'";
              source.environment = value;
              return std::string();
            });
}

// On a wrong word `method` keeps its earlier value; the message uses the option name, such as
// "--dir-method".
std::string SetMethod(PackMethod& method, const std::string& name, const std::u16string& value) {
  if (!ParseMethod(value, method)) return name + " must be zlib or lzma, not '" + U8(value) + "'";
  return {};
}

void AddBuildOptions(CLI::App* app, ParseState& state, BuildOptions& options) {
  // The callbacks below keep references into `options`, so `options` must outlive the parse, as
  // RunCommand's local BuildOptions does.
  BuildInputs& inputs = options.inputs;
  // The stub and main program paths, with no check here; CheckBuildOptions requires both after
  // parsing.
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
  // The three stored-file options share one callback shape and differ only in the stored form.
  const struct {
    const char* names;
    StoredFile::Form form;
    const char* help;
  } stored[] = {
      {"--file", StoredFile::Form::kAsIs, "store a file as it is"},
      {"--pack", StoredFile::Form::kPackage, "store a file as a signed package"},
      {"--text", StoredFile::Form::kText, "store a plain text file with a text signature block"},
  };
  // One repeated option for each form.
  for (const auto& kind : stored) {
    // Copied for the lambda, because `stored` is local to this function while the callback runs
    // later, during parsing.
    const std::string name = kind.names;
    const StoredFile::Form form = kind.form;
    AddRepeated(app, state, kind.names, "PATH[=NAME]", kind.help,
                [&options, name, form](const std::u16string& value) {
                  options.inputs.files.push_back(ParseStoredFile(value, form));
                  // A new stored file opens a new slot for --method.
                  options.methodGiven = false;
                  if (options.inputs.files.back().path.empty()) return name + " needs a path";
                  return std::string();
                });
  }
  // --method changes the last stored file, so its meaning depends on the order that AddRepeated
  // keeps.
  AddRepeated(app, state, "--method", "zlib|lzma",
              "packing of the --pack just before (default zlib)",
              [&options](const std::u16string& value) {
                PackMethod method;
                // A wrong method word is reported before any check of where --method stands.
                std::string problem = SetMethod(method, "--method", value);
                if (!problem.empty()) return problem;
                std::vector<StoredFile>& files = options.inputs.files;
                // "--pack a.bin --method lzma" is accepted; "--file b.txt --method lzma" and a
                // --method before any stored file are refused.
                if (files.empty() || files.back().form != StoredFile::Form::kPackage)
                  return std::string("--method belongs right behind a --pack");
                // A second --method for the same --pack, as in "--pack a --method lzma --method
                // zlib", is refused rather than replacing the first.
                if (options.methodGiven)
                  return std::string("--method is given twice for one --pack");
                files.back().method = method;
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
  // --jobs reuses the digit-only ParseEpoch, so "0", "300", "+4" and "4x" are all refused.
  AddSingle(app, state, "-j,--jobs", "N",
            "threads that pack and sign stored files (default: one per core); the setup is the "
            "same whatever N",
            [&inputs](const std::u16string& value) {
              int64_t jobs = 0;
              if (!ParseEpoch(value, jobs) || jobs < 1 || jobs > 256)
                return "--jobs must be a number from 1 to 256, not '" + U8(value) + "'";
              inputs.jobs = static_cast<unsigned>(jobs);
              return std::string();
            });
  // Flags give a value only by their presence; RunCommand's description keys include this one with
  // no value.
  AddFlag(app, "--digest",
          "close the file with a text digest block instead of a raw signature block",
          inputs.textDigest);
  AddFlag(app, "--allow-foreign-key",
          "build even when the key is in none of this build's key slots (this build's stub "
          "will refuse the setup)",
          inputs.allowForeignKey);
  // Required, like --stub, --main and --key; "-" is the standard output, claimed later by
  // TakeStdout.
  AddText(app, state, "-o,--output", "OUTPUT",
          "the setup file to write (replaced only when complete)", options.output);
}

// The checks of the build command that come after the options are read;
// returns -1 to go on, or an exit code.
int CheckBuildOptions(BuildOptions& options) {
  // The table refers to the fields themselves, so it sees the values the parse left.
  const struct {
    const std::u16string& value;
    const char* missing;
  } required[] = {
      {options.inputs.stubPath, "--stub is required"},
      {options.inputs.mainProgramPath, "--main is required"},
      {options.keyPath, "--key is required"},
      {options.output, "-o OUTPUT is required"},
  };
  // The required options are tested in this order, and only the first one missing is reported.
  for (const auto& option : required) {
    if (option.value.empty()) return UsageError("build", option.missing);
  }

  std::u16string epoch;
  // An empty SOURCE_DATE_EPOCH counts as not set, so each file's last-write time is used.
  if (host::GetEnvironment("SOURCE_DATE_EPOCH", epoch) && !epoch.empty()) {
    int64_t seconds = 0;
    // "12a", "-5" and values of more than 18 digits are refused as a wrong command line (exit 2),
    // not as a failed build.
    if (!ParseEpoch(epoch, seconds)) {
      return UsageError(
          "build", "SOURCE_DATE_EPOCH is '" + U8(epoch) + "', not a number of seconds since 1970");
    }
    // One time for every stored file, so that equal inputs give equal setups.
    options.inputs.sourceDateEpoch = seconds;
  }
  return -1;
}

// Reads the first `limit` bytes (or fewer) of the file at `path`; false
// when it cannot be read.
bool ReadHead(const std::u16string& path, uint64_t limit, std::vector<uint8_t>& bytes) {
  // Used both for the PE header checks and for reading the stub's key table.
  host::FileStat stat;
  host::File file;
  std::string why;
  // Fails for a folder as well as for a file that cannot be examined or opened; callers then skip
  // the check that needed the bytes.
  if (!host::Stat(path, stat, why) || stat.directory || !file.OpenRead(path, why)) return false;
  // Never more than `limit` bytes and never more than the file holds.
  bytes.resize(static_cast<size_t>(std::min<uint64_t>(stat.size, limit)));
  return file.Read(bytes.data(), bytes.size(), why);
}

// The warning for a setup that a demo key signed, or nothing.
std::string DemoKeyWarning(const DsaPublicKey& key, const char* what) {
  // A negative slot means the key is none of the demo keys, and no warning is given.
  const int demo = DemoKeySlot(key);
  if (demo < 0) return {};
  return std::string("DEMO KEY: ") + what + " with the demo key of slot " + std::to_string(demo) +
         ", whose private half is published: anyone can sign a setup that the stub accepts. Do "
         "not ship it; build the stub with your own keys (SFX_PUBLIC_KEYS)";
}

// The stubs this tool builds on are small; a larger image is read this far.
constexpr uint64_t kStubReadLimit = 64ull << 20;

// Warnings about the key a build signs with: a demo key, and a key in no
// slot of the --stub file's own key table (the stub being built on may have
// been built with other keys than this tool).
void WarnAboutBuildKey(const BuildInputs& inputs, const DsaPrivateKey& key) {
  // Called only after a successful build; when the public half cannot be derived, no warning is
  // given.
  DsaPublicKey publicKey;
  if (!PublicHalf(key, publicKey)) return;
  const std::string demo = DemoKeyWarning(publicKey, "the setup is signed");
  // Printed to stderr, so the warning shows even under -q.
  if (!demo.empty()) Err("sfxpack: warning: " + demo + "\n");
  std::vector<uint8_t> stub;
  // A stub that cannot be read skips this warning; only its first 64 MiB are searched for the key.
  if (ReadHead(inputs.stubPath, kStubReadLimit, stub) &&
      !ImageHoldsKey(stub.data(), stub.size(), publicKey)) {
    Err("sfxpack: warning: the key (" + KeyFingerprint(publicKey) +
        ") is in no slot of the key table of the stub " + Quoted(inputs.stubPath) +
        ": that stub will refuse the setup (or its image is compressed and its table "
        "unreadable)\n");
  }
}

// "wrote 'setup.exe': 1234 bytes, 2 stored files, raw signature (key slot 1)"
std::string BuildSummary(const BuildInputs& inputs, const DsaPrivateKey& key,
                         const std::u16string& output) {
  // A text digest block names no key, so only the raw signature gets a slot or "(foreign key)".
  std::string block = inputs.textDigest ? "text digest" : "raw signature";
  // A negative slot means the key is in none of this build's slots.
  const int slot = FindKeySlot(key);
  if (!inputs.textDigest)
    block += slot >= 0 ? " (key slot " + std::to_string(slot) + ")" : " (foreign key)";
  std::string size;
  host::FileStat stat;
  std::string why;
  // The size is left out for the standard output, and when the written file cannot be examined.
  if (!IsStandardOutput(output) && host::Stat(output, stat, why))
    size = std::to_string(stat.size) + " bytes, ";
  // Counts the stored files after folders were expanded, so a folder counts as its members.
  const size_t count = inputs.files.size();
  // As in "wrote 'setup.exe': 1234 bytes, 1 stored file, raw signature (key slot 1)": no 's' for
  // exactly one file.
  return "wrote " + OutputText(output) + ": " + size + std::to_string(count) + " stored file" +
         (count == 1 ? "" : "s") + ", " + block + "\n";
}

// Splits PATH=NAME (whole when a file of that name exists, else at the
// first '=') and replaces each folder by its files, sorted by name. Returns
// -1 to go on, or an exit code.
int ResolveStoredFiles(BuildOptions& options) {
  // Indexed by the stored form's integer value, to name the option the file came from in messages.
  const char* const kFormOption[] = {"--file", "--pack", "--text"};
  std::vector<StoredFile> resolved;
  // Taken by value, so splitting the path does not change the list being read; the results go into
  // `resolved`.
  for (StoredFile file : options.inputs.files) {
    const std::string option = kFormOption[static_cast<int>(file.form)];
    const std::u16string given = file.path;
    host::FileStat stat;
    std::string why;
    // The whole text is tried first: an existing file named "a=b" is stored as it stands.
    bool found = host::Stat(given, stat, why);
    const size_t equals = given.find(u'=');
    // Only when no file has the whole name is the text split, at its first '=': "x=y=z" gives path
    // "x" and name "y=z".
    if (!found && equals != std::u16string::npos) {
      file.path = given.substr(0, equals);
      file.name = given.substr(equals + 1);
      // "=name" leaves no path and is a usage error.
      if (file.path.empty()) return UsageError("build", option + " " + U8(given) + " needs a path");
      if (file.name.empty()) {
        return UsageError("build", option + " " + U8(given) +
                                       ": the NAME after '=' is empty (leave out '=' to keep the "
                                       "file's own name)");
      }
      // A separate message, so that the failure report can give the reason for the whole text and
      // name the split path too.
      std::string alsoWhy;
      found = host::Stat(file.path, stat, alsoWhy);
      // Neither reading found a file, so the build cannot go on; the report shows both readings.
      if (!found) {
        return Report(Failure(PackError::kReadFailed, "cannot read " + Quoted(given) + ": " + why +
                                                          " (nor " + Quoted(file.path) +
                                                          ", as PATH=NAME would read it)"));
      }
    }
    // A path that does not exist (with no '=' to split at) passes on unchanged, so the build
    // reports why it cannot read it; a plain file passes on too.
    if (!found || !stat.directory) {
      resolved.push_back(file);
      continue;
    }
    // A folder's members keep their own names, so a NAME given for a folder is refused.
    if (!file.name.empty()) {
      return UsageError("build", option + " " + U8(given) +
                                     ": a folder stores its files under their own names; it "
                                     "takes no =NAME");
    }
    std::vector<std::u16string> names;
    if (!host::ListFolder(file.path, names, why))
      return Report(
          Failure(PackError::kReadFailed, "cannot read " + Quoted(file.path) + ": " + why));
    // UTF-16 code-unit order: the same on every host, so builds stay identical.
    std::sort(names.begin(), names.end());
    // An empty folder would store nothing and is refused.
    if (names.empty()) {
      return Report(
          Failure(PackError::kBadInput, "the folder " + Quoted(file.path) + " holds no files"));
    }
    // Each member copies the folder's entry, so it keeps the form and method given for the folder.
    for (const std::u16string& name : names) {
      StoredFile member = file;
      member.path = JoinPath(file.path, name);
      host::FileStat memberStat;
      // A member that cannot be examined passes on and the build reports it; only a member that is
      // a folder is refused here.
      if (host::Stat(member.path, memberStat, why) && memberStat.directory) {
        return Report(Failure(PackError::kBadInput,
                              "the folder " + Quoted(file.path) + " holds the folder " +
                                  Quoted(name) +
                                  ": the stub creates no sub-folders, so a folder is stored "
                                  "only when it holds files alone"));
      }
      // Members follow one another in sorted order, at the place the folder held on the command
      // line.
      resolved.push_back(member);
    }
  }
  // From here on `files` holds single files only, each with its path and name split.
  options.inputs.files = std::move(resolved);
  return -1;
}

// The checks of the inputs that come before anything is written: the
// output names no input; the stub is a 32-bit Windows GUI program and the
// main program a Windows program; what is stored as it is already fits
// below 4 GiB (what is packed is known only once packed: the build checks
// each part as it writes it). An input that cannot be read is left to the
// build, which says why. Returns -1 to go on, or an exit code.
int CheckBuildInputs(const BuildOptions& options) {
  // Run after ResolveStoredFiles, so every stored file is checked, folder members included.
  const BuildInputs& inputs = options.inputs;
  struct Named {
    const std::u16string& path;
    std::string role;
  };
  // The paths are referred to, not copied; `role` names the option for messages.
  std::vector<Named> named = {{inputs.stubPath, "--stub"}, {inputs.mainProgramPath, "--main"}};
  const char* const kFormOption[] = {"--file", "--pack", "--text"};
  for (const StoredFile& file : inputs.files)
    named.push_back({file.path, kFormOption[static_cast<int>(file.form)]});
  // Every input is refused when it is a pipe, before anything else is read.
  for (const Named& input : named) {
    const int refused = RefusePipe(input.path, "the " + input.role + " input");
    if (refused >= 0) return refused;
  }

  host::FileStat output;
  std::string why;
  // Only when the output exists already, and only when the host gives it an identity: an index of
  // 0 skips this test.
  if (host::Stat(options.output, output, why) && output.index != 0) {
    for (const Named& input : named) {
      host::FileStat stat;
      // The same volume and index mean the same file, however the two paths are written, so no
      // input can be overwritten by the output.
      if (host::Stat(input.path, stat, why) && stat.volume == output.volume &&
          stat.index == output.index) {
        return UsageError("build", "the output " + Quoted(options.output) + " is the input " +
                                       Quoted(input.path) + " (" + input.role +
                                       "); write the setup elsewhere");
      }
    }
  }

  std::vector<uint8_t> head;
  // A stub whose header cannot be read skips the check; the build then reports the read failure.
  if (ReadHead(inputs.stubPath, kPeHeaderReadSize, head)) {
    const ProgramKind kind = ReadProgramKind(head.data(), head.size());
    // The reason names the first of the three tests that failed, in the order PE header, 32-bit
    // x86, GUI.
    if (!kind.windows || !kind.x86 || !kind.gui) {
      return Report(Failure(PackError::kBadInput, "the stub " + Quoted(inputs.stubPath) +
                                                      " is not a 32-bit Windows GUI program (" +
                                                      (!kind.windows ? "no PE header"
                                                       : !kind.x86   ? "not built for 32-bit x86"
                                                                     : "not a GUI program") +
                                                      ")"));
    }
  }
  // The main program needs only a PE header; its machine and subsystem are not tested.
  if (ReadHead(inputs.mainProgramPath, kPeHeaderReadSize, head) &&
      !ReadProgramKind(head.data(), head.size()).windows) {
    return Report(Failure(PackError::kBadInput, "the main program " +
                                                    Quoted(inputs.mainProgramPath) +
                                                    " is not a Windows program (no PE header)"));
  }

  // Files that cannot be examined add nothing, and packages are left out because their size is
  // known only once packed.
  host::FileStat stat;
  uint64_t asIs = 0;
  // The stub counts, since the setup begins with it.
  if (host::Stat(inputs.stubPath, stat, why)) asIs += stat.size;
  for (const StoredFile& file : inputs.files) {
    if (file.form != StoredFile::Form::kPackage && host::Stat(file.path, stat, why))
      asIs += stat.size;
  }
  // The sum must fit in 32 bits: a 300 KiB stub and a 4 GiB file stored as it is are refused,
  // while the same file given with --pack is not counted.
  if (asIs > 0xFFFFFFFFull) {
    return Report(Failure(PackError::kTooLarge,
                          "the stub and the files stored as they are come to " +
                              std::to_string(asIs) +
                              " bytes: the setup would reach 4 GiB, more than the stub can read"));
  }
  return -1;
}

// The steps run in this order, and each may end the run: option checks, folder expansion, input
// checks, claiming the standard output, key loading and the build. A wrong command line is
// therefore reported before any pass phrase is asked for.
int Build(BuildOptions& options) {
  const int checked = CheckBuildOptions(options);
  if (checked >= 0) return checked;
  const int storedResolved = ResolveStoredFiles(options);
  if (storedResolved >= 0) return storedResolved;
  const int inputsChecked = CheckBuildInputs(options);
  if (inputsChecked >= 0) return inputsChecked;
  const int stdoutChecked = TakeStdout("build", options.output);
  if (stdoutChecked >= 0) return stdoutChecked;

  DsaPrivateKey key;
  // May ask for a pass phrase on the terminal, as kPassphraseNote describes.
  const PackResult loaded = LoadPrivateKey(options.keyPath, key, options.passphrase);
  if (!loaded.ok()) return Report(loaded);
  // Points at the local key, so `inputs` must not be used to build after Build returns.
  options.inputs.key = &key;

  // Constructed after parsing, so -q is already known to it.
  ProgressBar bar;
  PackResult built = BuildSetup(options.inputs, options.output, bar.Callback());
  // Clears the bar before Report writes anything.
  bar.Finish();
  // A foreign-key refusal gets a hint at the option that allows the build.
  if (built.error == PackError::kForeignKey)
    built.message += "; --allow-foreign-key builds it anyway";
  const int exit = Report(built);
  if (exit != kExitOk) return exit;
  // The key warnings come only after a successful build, behind its warnings.
  WarnAboutBuildKey(options.inputs, key);
  // Indexed by the form's integer value, as kFormOption is.
  const char* const kFormName[] = {"as it is", "as a package", "as a text"};
  for (const StoredFile& file : options.inputs.files) {
    // One line for each stored file under -v: its path, the name it lands under (its own file name
    // when none was given), its form and, for a package, the method.
    Detail("stored " + Quoted(file.path) + " as " +
           Quoted(file.name.empty() ? FileNameOf(file.path) : file.name) + ", " +
           kFormName[static_cast<int>(file.form)] +
           (file.form == StoredFile::Form::kPackage
                ? std::string(" (") + MethodName(file.method) + ")"
                : std::string()) +
           "\n");
  }
  // The summary goes to stderr when the setup itself went to the standard output.
  Out(BuildSummary(options.inputs, key, options.output));
  return kExitOk;
}

// How a stored file lies in the setup: "package" (with its header), "text"
// (it ends with a text signature block) or "file" (as it is).
struct StoredForm {
  // A stored file that is neither a package nor a text keeps this name.
  const char* name = "file";
  // Valid only when the stored bytes begin with a package header.
  PackageHeader package;
};

// Reads the stored bytes in the setup itself; any failure to open, seek or read leaves the form
// "file".
StoredForm ReadStoredForm(const std::u16string& setup, const SfxFileEntry& entry) {
  StoredForm form;
  host::File in;
  std::string why;
  // A package is known by its first 32 bytes, a text by its last 96.
  uint8_t head[32] = {}, tail[96] = {};
  // An entry shorter than a buffer is read whole; an empty entry reads nothing.
  const size_t headSize = std::min<size_t>(sizeof head, entry.length);
  const size_t tailSize = std::min<size_t>(sizeof tail, entry.length);
  // The package test comes first, so a package is never reported as a text.
  if (in.OpenRead(setup, why) && in.Seek(entry.offset, why) && in.Read(head, headSize, why)) {
    form.package = ReadPackageHeader(head, headSize);
    // Otherwise the last bytes are searched for the text signature marker; its presence anywhere
    // in them makes the form "text".
    if (form.package.valid) {
      form.name = "package";
    } else if (in.Seek(uint64_t{entry.offset} + entry.length - tailSize, why) &&
               in.Read(tail, tailSize, why) &&
               std::string(reinterpret_cast<char*>(tail), tailSize).find("KVXSignA") !=
                   std::string::npos) {
      // Reached only when the header is no package and the marker was found; the offset is widened
      // to 64 bits before the sum, so it cannot wrap at 4 GiB.
      form.name = "text";
    }
  }
  return form;
}

// Ends the line its caller began, with the package's method and unpacked size, or " (no package)".
void PrintPackage(const PackageHeader& header) {
  if (!header.valid) {
    Out(" (no package)\n");
    return;
  }
  Out(std::string(" (") + MethodName(header.method) + " package, " +
      std::to_string(header.unpackedSize) + " bytes unpacked)\n");
}

// With `setup` (-v), each stored file's form follows its name.
void PrintSetupInfo(const SetupInfo& info, bool withFiles, const std::u16string* setup = nullptr) {
  // Without a block there is nothing to show.
  if (!info.blockFound) return;
  Out("block         " + std::string(KindName(info.kind)) + ", signed length " +
      std::to_string(info.signedLength) + "\n");
  // A directory at offset 0 with length 0 means none, as for a single signed file; only the block
  // line is printed then.
  if (info.directoryLength == 0 && info.directoryOffset == 0) return;
  Out("directory     at " + std::to_string(info.directoryOffset) + ", " +
      std::to_string(info.directoryLength) + " bytes");
  PrintPackage(info.directoryPackage);
  // Without `withFiles` only the block and directory lines are printed.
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
    // Two right-aligned columns of 12 digits each, under the header line above.
    std::snprintf(numbers, sizeof numbers, "%12lu%12lu", static_cast<unsigned long>(entry.offset),
                  static_cast<unsigned long>(entry.length));
    std::string form;
    // The stored form is read only under -v, since finding it means reading each entry from the
    // setup.
    if (setup != nullptr) {
      const StoredForm stored = ReadStoredForm(*setup, entry);
      form = stored.package.valid
                 ? std::string("  (") + MethodName(stored.package.method) + " package, " +
                       std::to_string(stored.package.unpackedSize) + " bytes unpacked)"
             : std::string(stored.name) == "text" ? "  (text with its signature block)"
                                                  : "  (as it is)";
    }
    // The time is printed as UTC text, the name as UTF-8.
    Out(std::string(numbers) + "  " + UtcTimeText(entry.time) + "  " + U8(entry.name) + form +
        "\n");
  }
}

// "code signature  at 123, 1504 bytes, ends the file" and where the raw
// block stands beside it.
void PrintCodeSignature(const CodeSignatureInfo& code) {
  // With no PE header at all, the line says so.
  if (!code.present) {
    Out(std::string("code signature none") + (code.pe ? "" : " (no PE header)") + "\n");
    return;
  }
  // This only tells where the table stands and whether it holds a PKCS#7 entry; the signature
  // itself is left to code-signing tools.
  Out("code signature at " + std::to_string(code.offset) + ", " + std::to_string(code.size) +
      " bytes, " + (code.endsFile ? "ends the file" : "does not end the file") +
      (code.wellFormed ? "" : ", no PKCS#7 entry") + " (its own check is a code-signing tool's)\n");
  // Where the raw block stands decides whether the stub can find it; only kBeforeTable is where it
  // looks.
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

using Json = nlohmann::ordered_json;

// The JSON documents of list and verify. Their form is documented in the
// README ("Output for scripts") and only ever grows: fields are added, none
// renamed or removed; "schema" changes its number when that rule breaks.
constexpr int kJsonSchema = 1;

// The fixed words used in JSON, apart from KindName's text for people; any value outside the three
// kinds gives "unknown".
const char* KindId(SignatureKind kind) {
  switch (kind) {
    case SignatureKind::RawSignature:
      return "raw-signature";
    case SignatureKind::TextSignature:
      return "text-signature";
    case SignatureKind::TextDigest:
      return "text-digest";
  }
  return "unknown";
}

// JSON null for no package, so the "package" field always exists.
Json PackageJson(const PackageHeader& header) {
  if (!header.valid) return nullptr;
  return Json{{"method", MethodName(header.method)},
              {"packedSize", header.packedSize},
              {"unpackedSize", header.unpackedSize}};
}

// The blank between date and time, at index 10, becomes 'T', and 'Z' marks UTC; text of 10
// characters or fewer only gets the 'Z'.
std::string IsoTime(int64_t seconds) {
  std::string text = UtcTimeText(seconds);  // "2024-05-01 12:00:00"
  if (text.size() > 10) text[10] = 'T';
  return text + "Z";
}

// How a stored file lies in the setup, from its bytes: a package (its own
// header), a text (a text signature block at its end) or a file as it is.
Json StoredFileJson(const std::u16string& setup, const SfxFileEntry& entry) {
  // Both forms of the time: ISO text for people and seconds for scripts.
  Json file = {{"name", U8(entry.name)},
               {"offset", entry.offset},
               {"length", entry.length},
               {"time", IsoTime(entry.time)},
               {"timeSeconds", entry.time}};
  // The form comes from the stored bytes, as list shows it under -v.
  const StoredForm form = ReadStoredForm(setup, entry);
  file["form"] = form.name;
  file["package"] = PackageJson(form.package);
  return file;
}

// The key that signed a raw block: its slot in the table checked against
// (null when none), whose table, its fingerprint and whether it is a demo key.
Json SigningKeyJson(int slot, const KeyTable* keys) {
  // "keys" tells which table was checked against; "slot" stays null when no key in it accepted the
  // block.
  Json key = {{"keys", keys != nullptr ? "given" : "built-in"}, {"slot", nullptr}};
  // No fingerprint or demo field when no slot accepted the block.
  if (slot < 0) return key;
  // The accepting key from the given table, or else from this build's.
  const DsaPublicKey& accepting = (keys != nullptr ? *keys : kPublicKeyTable)[slot];
  key["slot"] = slot;
  key["fingerprint"] = KeyFingerprint(accepting);
  key["demo"] = DemoKeySlot(accepting) >= 0;
  return key;
}

// The fields every list and verify document shares; `withFiles` adds what the directory holds.
Json SetupJson(const std::u16string& setup, const SetupInfo& info, bool withFiles) {
  // The size is given even when the setup could not be read in full.
  Json json = {{"schema", kJsonSchema}, {"setup", U8(setup)}, {"size", info.fileSize}};
  // null when no block was found.
  json["block"] = info.blockFound
                      ? Json{{"kind", KindId(info.kind)}, {"signedLength", info.signedLength}}
                      : Json(nullptr);
  // verify always stops here; list stops here when ReadSetup failed.
  if (!withFiles) return json;
  json["directory"] = {{"offset", info.directoryOffset},
                       {"length", info.directoryLength},
                       {"package", PackageJson(info.directoryPackage)}};
  json["sfxName"] = U8(info.sfxName);
  json["commandLine"] = U8(info.commandLineTemplate);
  // null when the setup holds no main program.
  json["mainProgram"] = info.hasMainProgram
                            ? Json{{"offset", info.mainProgramOffset},
                                   {"length", info.mainProgramLength},
                                   {"package", PackageJson(info.mainProgramPackage)}}
                            : Json(nullptr);
  Json files = Json::array();
  // Each stored file's form is read from the setup.
  for (const SfxFileEntry& entry : info.files) files.push_back(StoredFileJson(setup, entry));
  json["files"] = files;
  return json;
}

// "code" is written in every case; "error" holds the message only on failure and is null on
// success.
void PutResult(Json& json, const PackResult& result) {
  json["ok"] = result.ok();
  json["error"] = result.ok() ? Json(nullptr) : Json(result.message);
  json["code"] = result.code;
}

// Which key signed a setup's raw block, for list: checked as verify does,
// but only to name the key; the verdict is verify's.
void PrintSigningKey(const std::u16string& setup, const KeyTable* keys) {
  // Only the key slot of the report is used; the verdict of the check is ignored here.
  VerifyReport report;
  // The check reads the whole setup, so a long check shows progress.
  ProgressBar bar;  // the check reads the whole setup
  VerifySetup(setup, keys, report, bar.Callback());
  bar.Finish();
  // Tells which table the slot belongs to, since a slot number means different keys in different
  // tables.
  const char* whose = keys != nullptr ? " of the given keys" : " of this build's keys";
  // A negative slot: no key of the checked table accepted the raw block.
  if (report.keySlot < 0) {
    Out(std::string("signed by     none") + whose + "\n");
    return;
  }
  // The accepting key, from the table that was checked.
  const DsaPublicKey& key = (keys != nullptr ? *keys : kPublicKeyTable)[report.keySlot];
  Out("signed by     key slot " + std::to_string(report.keySlot) + whose + ", " +
      KeyFingerprint(key) + (DemoKeySlot(key) >= 0 ? " (a DEMO key)" : "") + "\n");
}

// --keys K0;K1;K2;K3 as a key table; returns -1 to go on, or an exit code.
int LoadKeyOption(const std::string& command, const std::u16string& keys, KeyTable& table);

// List's exit code comes from reading the setup alone; the signature check only names the key.
int List(const std::u16string& setup, const std::u16string& keys, bool keysGiven, bool json) {
  // The setup is read more than once, so a pipe is refused first.
  const int piped = RefusePipe(setup, "a setup");
  if (piped >= 0) return piped;
  KeyTable table;
  // The --keys value is used only when --keys was given; RunCommand passes that from CLI11's
  // count.
  if (keysGiven) {
    const int loaded = LoadKeyOption("list", keys, table);
    if (loaded >= 0) return loaded;
  }
  SetupInfo info;
  // The outcome decides whether the directory's contents are listed and which exit code follows.
  const PackResult read = ReadSetup(setup, info);
  if (json) {
    // The contents are included only when the setup was read whole.
    Json doc = SetupJson(setup, info, read.ok());
    // Only a raw signature names a key; for any other block, or none, "signingKey" is null.
    if (info.blockFound && info.kind == SignatureKind::RawSignature) {
      VerifyReport report;
      // The same check as verify, without a progress bar, so that stdout carries nothing but the
      // JSON.
      VerifySetup(setup, keysGiven ? &table : nullptr, report);
      doc["signingKey"] = SigningKeyJson(report.keySlot, keysGiven ? &table : nullptr);
    } else {
      doc["signingKey"] = nullptr;
    }
    PutResult(doc, read);
    // Indented by two blanks; invalid UTF-8 is replaced rather than throwing; Data writes even
    // under -q.
    Data(doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
    // Report still writes any error to stderr after the JSON.
    return Report(read);
  }
  // The setup's size and what was found, unless the file could not be read.
  if (read.error != PackError::kReadFailed && read.error != PackError::kOutOfMemory) {
    // The setup's size, before the rest of what was found.
    Out("setup         " + Quoted(setup) + ", " + std::to_string(info.fileSize) + " bytes\n");
    // Under -v each stored file's form is read from the setup.
    PrintSetupInfo(info, read.ok(), verbosity == Verbosity::kVerbose ? &setup : nullptr);
    // The signing key only for a raw signature, as in the JSON.
    if (info.blockFound && info.kind == SignatureKind::RawSignature)
      PrintSigningKey(setup, keysGiven ? &table : nullptr);
  }
  return Report(read);
}

// --keys K0;K1;K2;K3 as a key table; returns -1 to go on, or an exit code.
int LoadKeyOption(const std::string& command, const std::u16string& keys, KeyTable& table) {
  // Starts with one empty entry, so "" gives one slot and "a;;c" gives three, the middle one
  // empty.
  std::vector<std::u16string> paths(1);
  for (char16_t c : keys) {
    if (c == u';')
      paths.emplace_back();
    else
      paths.back() += c;
  }
  // More than kKeySlotCount entries, as with five names, is a usage error.
  if (paths.size() > kKeySlotCount) {
    return UsageError(command,
                      "--keys names " + std::to_string(paths.size()) + " slots; there are four");
  }
  bool any = false;
  // At least one entry must name a file: ";;" names no key and is refused.
  for (const auto& path : paths) any = any || !path.empty();
  if (!any) return UsageError(command, "--keys names no key file");
  // Loading failures, such as a file that is no public key, are reported as a failed run (exit 1),
  // not as usage errors.
  const PackResult loaded = ReadPublicKeyTable(paths, table);
  if (!loaded.ok()) return Report(loaded);
  return -1;
}

// verify's report on a single signed file, which is no setup: the block,
// the key that signed it or that a digest proves no authorship, and the
// verdict.
int VerifiedFile(const VerifyReport& report, const PackResult& verified, const KeyTable* keys) {
  // Called only for a file that is no setup; the report's info still holds the block that was
  // found.
  const SetupInfo& info = report.info;
  Out("file          not a setup; checked as a single signed file, " +
      std::to_string(info.fileSize) + " bytes\n");
  // Only the block line: a single signed file has no directory or files.
  PrintSetupInfo(info, false);
  if (report.codeSignature.present) PrintCodeSignature(report.codeSignature);
  const char* whose = keys != nullptr ? " of the given keys" : " of this build's keys";
  // A digest is checked against the content alone and names no key.
  if (info.kind == SignatureKind::TextDigest) {
    Out(std::string("digest        ") + (verified.ok() ? "matches" : "does not match") + "\n");
    Out("authenticity  none: a text digest shows damage, not who made the file\n");
  } else if (report.keySlot >= 0) {
    const DsaPublicKey& accepting = (keys != nullptr ? *keys : kPublicKeyTable)[report.keySlot];
    Out("signature     accepted by key slot " + std::to_string(report.keySlot) + whose + ", " +
        KeyFingerprint(accepting) + "\n");
    const std::string demo = DemoKeyWarning(accepting, "it is signed");
    if (!demo.empty()) {
      Out("key           a demo key\n");
      Err("sfxpack: warning: " + demo + "\n");
    }
  } else if (verified.error == PackError::kRefused) {
    Out(std::string("signature     accepted by none") + whose + "\n");
  }
  // When the file could not be read, no verdict line is printed.
  if (verified.error == PackError::kReadFailed || verified.error == PackError::kOutOfMemory)
    return Report(verified);
  Out(std::string("result        ") + (verified.ok() ? "accepted" : "refused") + "\n");
  return Report(verified);
}

// One check covers both a setup and a single signed file; the report tells which of the two the
// file was.
int Verify(const std::u16string& setup, const std::u16string& keys, bool keysGiven, bool json) {
  const int piped = RefusePipe(setup, "a setup");
  // The file is read more than once, so a pipe is refused.
  if (piped >= 0) return piped;
  KeyTable table;
  if (keysGiven) {
    const int loaded = LoadKeyOption("verify", keys, table);
    if (loaded >= 0) return loaded;
  }

  VerifyReport report;
  // No progress bar for JSON output.
  ProgressBar bar(!json);
  const PackResult verified =
      VerifySetupOrFile(setup, keysGiven ? &table : nullptr, report, bar.Callback());
  bar.Finish();
  // Single signed files get their own text report from VerifiedFile.
  const bool single = report.what == VerifyReport::Subject::kFile;
  if (json) {
    // Without the stored files; only their count is given below.
    Json doc = SetupJson(setup, report.info, false);
    // "what" is null when the file is neither a setup nor a signed file.
    doc["what"] = report.what == VerifyReport::Subject::kSetup ? Json("setup")
                  : single                                     ? Json("file")
                                                               : Json(nullptr);
    // A text digest names no key, so only other blocks get a signing-key object.
    doc["signingKey"] = report.info.blockFound && report.info.kind != SignatureKind::TextDigest
                            ? SigningKeyJson(report.keySlot, keysGiven ? &table : nullptr)
                            : Json(nullptr);
    const CodeSignatureInfo& code = report.codeSignature;
    // null when the file carries no code signature.
    doc["codeSignature"] =
        code.present
            ? Json{{"offset", code.offset},
                   {"size", code.size},
                   {"endsFile", code.endsFile},
                   {"wellFormed", code.wellFormed},
                   {"rawBlock", code.rawBlock == CodeSignatureInfo::RawBlock::kBeforeTable
                                    ? "before-table"
                                : code.rawBlock == CodeSignatureInfo::RawBlock::kAtEnd ? "at-end"
                                                                                       : "none"}}
            : Json(nullptr);
    // The number of stored files, only for a setup.
    doc["storedFiles"] = report.what == VerifyReport::Subject::kSetup
                             ? Json(report.info.files.size())
                             : Json(nullptr);
    // The verdict; "authenticity" below is "signed" only for an accepted signature, never for a
    // digest.
    doc["verdict"] = verified.ok() ? "accepted" : "refused";
    doc["authenticity"] =
        verified.ok() && report.info.kind != SignatureKind::TextDigest ? "signed" : "none";
    PutResult(doc, verified);
    // The JSON goes to stdout even under -q.
    Data(doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
    // A demo key warning only when a key accepted the file; it goes to stderr, after the JSON.
    if (verified.ok() && report.keySlot >= 0) {
      const std::string demo =
          DemoKeyWarning((keysGiven ? table : kPublicKeyTable)[report.keySlot], "it is signed");
      if (!demo.empty()) Err("sfxpack: warning: " + demo + "\n");
    }
    // The exit code follows the verdict: 0 accepted, 1 refused, as in the text output.
    return Report(verified);
  }
  if (single) return VerifiedFile(report, verified, keysGiven ? &table : nullptr);
  // A file with neither a setup nor a block gets only the failure message.
  if (report.what == VerifyReport::Subject::kNeither) return Report(verified);
  const bool verbose = verbosity == Verbosity::kVerbose;
  // The stored files and their forms only under -v.
  PrintSetupInfo(report.info, verbose, verbose ? &setup : nullptr);
  // Where the code signature stands is not shown when the file could not be read.
  if (verified.error != PackError::kReadFailed && verified.error != PackError::kOutOfMemory) {
    PrintCodeSignature(report.codeSignature);
  }
  // On refusal nothing more is printed here; Report gives the reason.
  if (verified.ok()) {
    if (report.info.kind == SignatureKind::TextDigest) {
      Out("digest        matches\n");
      // Anyone can append a matching digest: say so, so that no one reads
      // "accepted" as "signed".
      Out("authenticity  none: a text digest shows damage, not who made the file\n");
    } else {
      // On acceptance without a digest, a key of the checked table accepted the file, so the slot
      // is valid.
      const DsaPublicKey& accepting = (keysGiven ? table : kPublicKeyTable)[report.keySlot];
      Out("signature     accepted by key slot " + std::to_string(report.keySlot) +
          (keysGiven ? " of the given keys" : " of this build's keys") + ", " +
          KeyFingerprint(accepting) + "\n");
      const std::string demo = DemoKeyWarning(accepting, "it is signed");
      if (!demo.empty()) {
        Out("key           a demo key\n");
        Err("sfxpack: warning: " + demo + "\n");
      }
    }
    // Counts the stored files; the main program is always named.
    Out("archive       main program and " + std::to_string(report.info.files.size()) +
        " stored file" + (report.info.files.size() == 1 ? "" : "s") + "\n");
    Out("result        accepted\n");
  }
  // Exit 0 only when the stub would accept the file.
  return Report(verified);
}

// The flow: check the folder and keys, read the setup, check the main name against the stored
// names, extract, and optionally unpack.
int Extract(const std::u16string& setup, const std::u16string& directory,
            const std::u16string& mainName, const std::u16string& keys, bool keysGiven, bool unpack,
            bool force) {
  // -d is checked here, not by CLI11.
  if (directory.empty()) return UsageError("extract", "-d DIR is required");
  const int piped = RefusePipe(setup, "a setup");
  if (piped >= 0) return piped;
  host::FileStat existing;
  std::string why;
  // Any existing path, a file as well as a folder, is refused unless --force is given.
  if (!force && host::Stat(directory, existing, why)) {
    return Report(Failure(PackError::kWriteFailed,
                          "the folder " + Quoted(directory) +
                              " exists already; --force extracts into it, over files of the "
                              "same names"));
  }
  // Unless --keys is given, the setup is opened with this build's keys.
  KeyTable table;
  if (keysGiven) {
    const int loaded = LoadKeyOption("extract", keys, table);
    if (loaded >= 0) return loaded;
  }
  SetupInfo info;
  // Read first only to compare --main-name with the stored names and to list the files afterwards;
  // when the read fails, the test is skipped and ExtractSetup reports the failure.
  const PackResult read = ReadSetup(setup, info);
  if (read.ok()) {
    for (const SfxFileEntry& entry : info.files) {
      std::u16string a = entry.name, b = mainName;
      // Only the ASCII letters a to z are folded to upper case, so "SETUP.OVR" and "setup.ovr" are
      // taken as one name.
      for (char16_t& c : a) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
      for (char16_t& c : b) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
      // The main program must not land on a stored file's name; this is refused before anything is
      // written.
      if (a == b) {
        return UsageError("extract", "--main-name " + U8(mainName) +
                                         " is the name of a stored file; choose another");
      }
    }
  }
  ProgressBar bar;
  PackResult extracted =
      ExtractSetup(setup, directory, mainName, keysGiven ? &table : nullptr, bar.Callback());
  // Unpacking runs only after a successful extraction, over the files ReadSetup listed.
  if (extracted.ok() && unpack) {
    extracted =
        UnpackStoredFiles(directory, info.files, keysGiven ? &table : nullptr, bar.Callback());
  }
  // Clears the bar before any report.
  bar.Finish();
  if (extracted.ok()) {
    // Under -v every written file is listed with its size: the main program first, then each
    // stored file.
    std::vector<std::u16string> names = {mainName};
    for (const SfxFileEntry& entry : info.files) names.push_back(entry.name);
    for (const std::u16string& name : names) {
      const std::u16string path = JoinPath(directory, name);
      host::FileStat stat;
      // A file that cannot be examined is simply left out of the list.
      if (host::Stat(path, stat, why))
        Detail("wrote " + Quoted(path) + ", " + std::to_string(stat.size) + " bytes\n");
    }
    Out("extracted " + Quoted(setup) + " into " + Quoted(directory) + "\n");
  }
  // The exit code of extraction, or of unpacking when that ran.
  return Report(extracted);
}

// Filled by the sign command's options while parsing.
struct SignOptions {
  std::u16string file, keyPath, output;
  PassphraseSource passphrase;
  bool text = false, digest = false;
};

// The flow: check the options, refuse a pipe, claim the standard output, load a key when one is
// given, then sign.
int Sign(const SignOptions& options) {
  // Only one block can be appended, so the two flags exclude each other.
  if (options.text && options.digest)
    return UsageError("sign", "--text and --digest exclude each other");
  // Only a digest can be made without a key.
  if (!options.digest && options.keyPath.empty()) return UsageError("sign", "--key is required");
  // No flag means a raw signature block.
  const SignatureKind kind = options.text     ? SignatureKind::TextSignature
                             : options.digest ? SignatureKind::TextDigest
                                              : SignatureKind::RawSignature;
  const int piped = RefusePipe(options.file, "the file to sign");
  if (piped >= 0) return piped;
  const int stdoutChecked = TakeStdout("sign", options.output);
  if (stdoutChecked >= 0) return stdoutChecked;
  DsaPrivateKey key;
  // A key given with --digest is still loaded and handed to SignFile.
  if (!options.keyPath.empty()) {
    const PackResult loaded = LoadPrivateKey(options.keyPath, key, options.passphrase);
    if (!loaded.ok()) return Report(loaded);
  }
  std::u16string written;
  // `written` receives where the signed file went: FILE itself, or OUTPUT.
  const PackResult signedFile = SignFile(
      options.file, kind, options.keyPath.empty() ? nullptr : &key, options.output, &written);
  if (signedFile.ok()) {
    // " into ..." is added only when the file went elsewhere than FILE.
    Out("signed " + Quoted(options.file) +
        (written == options.file ? std::string() : " into " + OutputText(written)) +
        ": appended a " + KindName(kind) + " block\n");
    DsaPublicKey publicKey;
    // Key details under -v only for a signature, not for a digest.
    if (!options.keyPath.empty() && !options.digest && PublicHalf(key, publicKey)) {
      const int slot = FindKeySlot(key);
      Detail("key           " + KeyFingerprint(publicKey) +
             (slot >= 0 ? ", key slot " + std::to_string(slot) + " of this build's keys"
                        : ", in none of this build's key slots") +
             (DemoKeySlot(publicKey) >= 0 ? " (a DEMO key)" : "") + "\n");
    }
  }
  return Report(signedFile);
}

// A table size must be from 1 to 0xFFFFFFFF bytes; "0" and "+5" are refused.
bool ParseSize(const std::u16string& text, uint32_t& value) {
  int64_t number = 0;
  if (!ParseEpoch(text, number) || number <= 0 || number > 0xFFFFFFFFll) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

// Filled by the codesign command's options.
struct CodesignOptions {
  std::u16string setup, keyPath, signer, output, tableSize;
  PassphraseSource passphrase;
  bool allowForeignKey = false;
};

// The flow: check the options, refuse a pipe, claim the standard output, load the key, then run
// the signer through CodeSignSetup.
int Codesign(const CodesignOptions& options) {
  if (options.keyPath.empty()) return UsageError("codesign", "--key is required");
  if (options.signer.empty()) return UsageError("codesign", "--signer is required");
  CodeSignInputs inputs;
  // --table-size is optional; when given it must be a size that ParseSize accepts.
  if (!options.tableSize.empty() && !ParseSize(options.tableSize, inputs.tableSize)) {
    return UsageError(
        "codesign", "--table-size must be a number of bytes, not '" + U8(options.tableSize) + "'");
  }
  const int piped = RefusePipe(options.setup, "a setup");
  if (piped >= 0) return piped;
  const int stdoutChecked = TakeStdout("codesign", options.output);
  if (stdoutChecked >= 0) return stdoutChecked;
  DsaPrivateKey key;
  const PackResult loaded = LoadPrivateKey(options.keyPath, key, options.passphrase);
  if (!loaded.ok()) return Report(loaded);
  inputs.setupPath = options.setup;
  inputs.outputPath = options.output;
  inputs.key = &key;
  inputs.allowForeignKey = options.allowForeignKey;
  // The --signer command runs through the shell, with SFXPACK_UNSIGNED and SFXPACK_SIGNED set as
  // kCodesignUsage describes.
  inputs.signer = ShellCodeSigner(options.signer);
  CodeSignReport report;
  // The report gives the table's place, padding and how many times the signer ran.
  const PackResult done = CodeSignSetup(inputs, report);
  if (done.ok()) {
    // Names the file that now carries the code signature: OUTPUT, or else SETUP.
    Out("code-signed " + OutputText(options.output.empty() ? options.setup : options.output) +
        ": certificate table at " + std::to_string(report.tableOffset) + ", " +
        std::to_string(report.tableSize) + " bytes, " + std::to_string(report.padding) +
        " zero bytes behind the raw block; the signer ran " + std::to_string(report.signerRuns) +
        (report.signerRuns == 1 ? " time\n" : " times\n"));
  }
  return Report(done);
}

// A command's one operand (SETUP or FILE); a second one is left to the
// extras and refused as unexpected.
void AddOperand(CLI::App* app, const char* name, std::u16string& target) {
  // One value only; a second operand is left to the extras and refused by RefuseExtras.
  app->add_option_function<std::string>(
         name, [&target](const std::string& value) { target = FromUtf8(value); })
      ->expected(1);
}

// The first argument a command did not know, as a usage error; -1 when none.
int RefuseExtras(const CLI::App* app, const std::string& command) {
  // Arguments CLI11 kept because the app allows extras.
  const std::vector<std::string> extras = app->remaining();
  if (extras.empty()) return -1;
  const std::string& first = extras.front();
  // A word that starts with '-' and is longer than one character counts as an option; "-" alone
  // counts as an argument.
  const bool option = first.size() > 1 && first[0] == '-';
  // Without a command, the first unknown word is taken as the command the user meant.
  if (command.empty()) return UsageError("", "unknown command '" + first + "'");
  return UsageError(command, (option ? "unknown option '" : "unexpected argument '") + first + "'");
}

// CLI11's own words for a value that is missing or not allowed, in ours.
std::string ExplainParseError(const CLI::ParseError& error) {
  // Rewrites two shapes of CLI11's messages and passes any other message on as it is.
  const std::string what = error.what();
  const size_t colon = what.find(':');
  const size_t override = what.find(" was given a disallowed flag override");
  // The text before the override phrase is the flag's name; "--" is added unless it already starts
  // with '-', so the message reads "--digest takes no value".
  if (override != std::string::npos) {
    const std::string flag = what.substr(0, override);
    return (flag.rfind("-", 0) == 0 ? flag : "--" + flag) + " takes no value";
  }
  const std::string name = what.substr(0, colon);
  // A mismatch whose text before the first ':' starts with '-' is read as an option given without
  // its value.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && colon != std::string::npos &&
      name.rfind("-", 0) == 0)
    return name + " needs a value";
  return what;
}

// A command: `summary` for the list of commands (kept as the command's
// group, which CLI11 shows nowhere else), `usage` heading its own help.
CLI::App* AddCommand(CLI::App& app, const char* name, const char* summary, const char* usage) {
  // The usage text becomes the command's description, which make_help prints first.
  CLI::App* command = app.add_subcommand(name, usage);
  // The group holds the one-line summary that make_subcommand prints in the list of commands.
  command->group(summary);
  return command;
}

// The version and this build's key table: the keys that verify and extract
// check against unless --keys is given.
std::string VersionText() {
  // Lists every slot of this build's key table with its fingerprint.
  std::string text = "sfxpack 1.0\nbuilt-in keys (verify, extract and list check against them):\n";
  for (uint32_t slot = 0; slot < kKeySlotCount; ++slot) {
    const DsaPublicKey& key = kPublicKeyTable[slot];
    text += "  slot " + std::to_string(slot) + "  " + KeyFingerprint(key) +
            (DemoKeySlot(key) >= 0 ? "  DEMO KEY (its private half is published)" : "") + "\n";
  }
  return text;
}

// The options of build a description file may hold, and whether each
// takes a path (taken from the description file's folder when relative).
const struct {
  // The key as written in the file; it becomes "--" and the key on the command line.
  const char* name;
  // A flag takes no value; any other key needs one.
  bool flag;
  // Relative values of path keys are taken from the description file's folder.
  bool path;
} kDescriptionKeys[] = {
    {"stub", false, true},
    {"main", false, true},
    {"main-method", false, false},
    {"dir-method", false, false},
    {"file", false, true},
    {"pack", false, true},
    {"method", false, false},
    {"text", false, true},
    {"name", false, false},
    {"cmdline", false, false},
    {"key", false, true},
    {"output", false, true},
    {"digest", true, false},
    {"allow-foreign-key", true, false},
    {"passphrase-file", false, true},
    {"passphrase-env", false, false},
};

// A leading separator, or a drive letter followed by ':' and a separator, as in "C:\x"; "C:x"
// counts as relative.
bool IsAbsolutePath(const std::u16string& path) {
  if (!path.empty() && host::IsPathSeparator(path[0])) return true;
  return path.size() > 2 && path[1] == u':' && host::IsPathSeparator(path[2]);
}

// The options of the description file at `path`, as command-line words.
// Returns -1 to go on, or an exit code.
int ReadDescription(const std::u16string& path, std::vector<std::u16string>& words) {
  // A larger file is refused before it is read.
  constexpr uint64_t kMaxDescriptionSize = 16ull << 20;
  host::FileStat stat;
  host::File file;
  std::string why;
  if (!host::Stat(path, stat, why) || !file.OpenRead(path, why))
    return Report(Failure(PackError::kReadFailed, "cannot read " + Quoted(path) + ": " + why));
  // Tested after the file was opened: a folder or an oversized file is refused with its own
  // reason.
  if (stat.directory || stat.size > kMaxDescriptionSize) {
    return Report(Failure(PackError::kReadFailed,
                          "cannot read " + Quoted(path) + ": " +
                              (stat.directory ? "it is a folder" : "larger than 16 MiB")));
  }
  // Read whole as bytes; lines and values are taken as UTF-8 below.
  std::string text(static_cast<size_t>(stat.size), '\0');
  if (!file.Read(text.data(), text.size(), why))
    return Report(Failure(PackError::kReadFailed, "cannot read " + Quoted(path) + ": " + why));
  // Strips everything after the last separator, so "/p/desc.txt" gives "/p/" and "desc.txt" gives
  // an empty folder, that is the current one.
  std::u16string folder = path;
  while (!folder.empty() && !host::IsPathSeparator(folder.back())) folder.pop_back();

  size_t lineNumber = 0, at = 0;
  while (at < text.size()) {
    // Lines end at '\n'; a final line without one is read too.
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    // Trailing CR, blanks and tabs are cut, so CR LF files read like LF files.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    // Blank lines and lines whose first non-blank character is '#' are skipped; a '#' later in a
    // line is part of the value.
    if (start == std::string::npos || line[start] == '#') continue;
    // The key runs to the first blank or tab.
    const size_t keyEnd = line.find_first_of(" \t", start);
    const std::string key =
        line.substr(start, keyEnd == std::string::npos ? std::string::npos : keyEnd - start);
    std::string value;
    // The value is the rest after the blanks, inner blanks and '=' included. Trailing blanks were
    // cut above, so a blank after the key always has a non-blank behind it.
    if (keyEnd != std::string::npos) value = line.substr(line.find_first_not_of(" \t", keyEnd));
    // Every message starts with the file and line, as in "desc.txt:3: ".
    const std::string where = U8(path) + ":" + std::to_string(lineNumber) + ": ";
    const auto* known = std::find_if(std::begin(kDescriptionKeys), std::end(kDescriptionKeys),
                                     [&key](const auto& k) { return key == k.name; });
    // Only the keys of kDescriptionKeys are allowed; "from" is none of them, so descriptions
    // cannot include each other.
    if (known == std::end(kDescriptionKeys))
      return UsageError("build", where + "unknown option '" + key + "'");
    // A flag with a value, or an option without one, is a usage error.
    if (known->flag != value.empty()) {
      return UsageError("build",
                        where + key + (known->flag ? " takes no value" : " needs a value"));
    }
    // The option in its long form, as the command line would give it.
    words.push_back(u"--" + FromUtf8(key));
    if (known->flag) continue;
    std::u16string word = FromUtf8(value);
    // A relative path gets the description's folder in front, the whole value included: in
    // "/p/desc.txt", "file data/a.bin=b.bin" becomes "--file=/p/data/a.bin=b.bin", and the split
    // happens later in ResolveStoredFiles.
    if (known->path && !IsAbsolutePath(word)) word = folder + word;
    // The value as one word, also when it starts with '-'.
    words.back() += u"=" + word;
  }
  return -1;
}

// `args` with every "--from FILE" of the build command replaced by the
// options of that description file. Returns -1 to go on, or an exit code.
int ExpandDescriptions(const std::vector<std::u16string>& args,
                       std::vector<std::u16string>& expanded) {
  // Words pass through unchanged unless they belong to --from.
  expanded.clear();
  // Only build reads description files; for any other command "--from" stays a word and is later
  // refused as unknown.
  const bool build = !args.empty() && args[0] == u"build";
  for (size_t i = 0; i < args.size(); ++i) {
    std::u16string path;
    // Both forms are expanded: "--from FILE" takes the next word, and "--from=FILE" the text
    // behind '='.
    if (build && args[i] == u"--from") {
      if (i + 1 >= args.size()) return UsageError("build", "--from needs a value");
      path = args[++i];
    } else if (build && args[i].rfind(u"--from=", 0) == 0) {
      path = args[i].substr(7);
    } else {
      expanded.push_back(args[i]);
      continue;
    }
    if (path.empty()) return UsageError("build", "--from needs a value");
    // The file's options go in at the place of --from, so the order of stored files and --method
    // holds.
    const int read = ReadDescription(path, expanded);
    if (read >= 0) return read;
  }
  return -1;
}

// Null when no command has that name.
CLI::App* FindCommand(CLI::App& app, const std::string& name) {
  const std::vector<CLI::App*> found =
      app.get_subcommands([&name](CLI::App* sub) { return sub->get_name() == name; });
  return found.empty() ? nullptr : found.front();
}

// Declares every command and option, parses once, checks the result and calls the chosen command.
int RunCommand(const std::vector<std::u16string>& args) {
  CLI::App app(kMainUsage, "sfxpack");
  app.formatter(std::make_shared<HelpFormatter>());
  // Unknown words are kept rather than thrown, so RefuseExtras reports them in this tool's words.
  app.allow_extras();
  // No command, or exactly one.
  app.require_subcommand(0, 1);
  bool version = false;
  app.add_flag("--version", version, "show the version and this build's keys");
  // Shared by every command's options; only the chosen command's callbacks run.
  ParseState state;

  BuildOptions build;
  CLI::App* buildApp = AddCommand(app, "build", "build a signed setup file", kBuildUsage);
  buildApp->footer(std::string(kBuildFooter) + "\n" + kPassphraseNote);
  AddBuildOptions(buildApp, state, build);
  // Expanded before CLI11 reads the words; listed here for the help.
  buildApp
      ->add_option_function<std::string>(
          "--from", [](const std::string&) {}, "read options from a description file (see below)")
      ->type_name("FILE");

  // `setup` and `keys` are shared by list, verify and extract, since only one command runs; the
  // main program's name defaults to kSetupOvrName.
  std::u16string setup, keys, directory, mainName = kSetupOvrName;
  CLI::App* listApp = AddCommand(app, "list", "show what a setup file holds", kListUsage);
  AddOperand(listApp, "SETUP", setup);
  bool json = false;
  // JSON output; `json` is shared with verify's flag of the same name.
  AddFlag(listApp, "--json", "write what the setup holds as JSON (see the README)", json);
  // --keys is read through AddText, so a second --keys is refused.
  AddText(listApp, state, "--keys", "K0;K1;K2;K3",
          "name the signing key among these public keys instead of this build's (as for verify)",
          keys);

  CLI::App* verifyApp = AddCommand(
      app, "verify", "check a setup or a signed file as the stub does (exit 0 accepted, 1 refused)",
      kVerifyUsage);
  AddOperand(verifyApp, "FILE", setup);
  AddText(verifyApp, state, "--keys", "K0;K1;K2;K3", kKeysHelp, keys);
  AddFlag(verifyApp, "--json", "write the verdict and its grounds as JSON (see the README)", json);

  CLI::App* extractApp = AddCommand(
      app, "extract", "write a setup's main program and stored files into a folder", kExtractUsage);
  AddOperand(extractApp, "SETUP", setup);
  AddText(extractApp, state, "-d,--directory", "DIR", "where to write the files", directory);
  // Only extract reads these two flags.
  bool unpack = false, force = false;
  AddFlag(extractApp, "--unpack",
          "give the inputs back: packages unpacked, texts without the block the build added "
          "(each block checked first)",
          unpack);
  AddFlag(extractApp, "--force", "extract into a folder that exists already", force);
  AddText(extractApp, state, "--keys", "K0;K1;K2;K3",
          "open the setup with these public keys instead of this build's (as for verify)", keys);
  AddText(extractApp, state, "--main-name", "NAME",
          "the main program's file name (default setup.ovr)", mainName);

  SignOptions sign;
  CLI::App* signApp =
      AddCommand(app, "sign", "append a signature or digest block to one file", kSignUsage);
  signApp->footer(kPassphraseNote);
  AddOperand(signApp, "FILE", sign.file);
  AddText(signApp, state, "--key", "PRIVATE.pem", "the DSA private key (encrypted or not)",
          sign.keyPath);
  AddPassphraseOptions(signApp, state, sign.passphrase);
  AddFlag(signApp, "--text", "append a text signature block", sign.text);
  AddFlag(signApp, "--digest", "append a text digest block", sign.digest);
  AddText(signApp, state, "-o,--output", "OUTPUT",
          "write the signed file here and leave FILE as it is", sign.output);

  CodesignOptions codesign;
  CLI::App* codesignApp = AddCommand(
      app, "codesign", "add a code signature by an outside signer, keeping the raw signature valid",
      kCodesignUsage);
  codesignApp->footer(kPassphraseNote);
  AddOperand(codesignApp, "SETUP", codesign.setup);
  AddText(codesignApp, state, "--key", "PRIVATE.pem", "the DSA private key that signed the setup",
          codesign.keyPath);
  AddPassphraseOptions(codesignApp, state, codesign.passphrase);
  AddText(codesignApp, state, "--signer", "COMMAND", "the code-signing command", codesign.signer);
  AddText(codesignApp, state, "--table-size", "BYTES",
          "the certificate table's size, when known from an earlier run (printed by codesign)",
          codesign.tableSize);
  AddFlag(codesignApp, "--allow-foreign-key", "as for build", codesign.allowForeignKey);
  AddText(codesignApp, state, "-o,--output", "OUTPUT",
          "write the code-signed setup here instead of replacing SETUP", codesign.output);

  std::string helpTopic;
  CLI::App* helpApp = AddCommand(app, "help", "describe a command", kHelpUsage);
  // A plain CLI11 option, outside ParseState, since help takes one optional word.
  helpApp->add_option("COMMAND", helpTopic);

  app.footer(kMainFooter);
  bool quiet = false, verbose = false;
  // Every command but help gets -q and -v, all writing the same two booleans.
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    // Each command keeps unknown words as well.
    sub->allow_extras();
    if (sub == helpApp) continue;
    AddFlag(sub, "-q,--quiet", "print nothing but errors and warnings (and asked-for JSON)", quiet);
    AddFlag(sub, "-v,--verbose",
            "print details too (build and extract: each file; list and verify: each stored "
            "file's form; sign: the key)",
            verbose);
  }

  // The main help, with the list of commands.
  const auto mainHelp = [&app] {
    return app.get_formatter()->make_help(&app, "sfxpack", CLI::AppFormatMode::Normal);
  };
  // No words at all: the main help on stderr and exit 2.
  if (args.empty()) {
    Err(mainHelp());
    return kExitUsage;
  }
  std::vector<std::u16string> expanded;
  // Description files are read before CLI11 parses, and their errors end the run.
  const int described = ExpandDescriptions(args, expanded);
  if (described >= 0) return described;
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed;
  for (auto it = expanded.rbegin(); it != expanded.rend(); ++it) reversed.push_back(U8(*it));
  // The first word from the original arguments, used to name the command in messages only when it
  // is a known command.
  const std::string first = U8(args.front());
  const std::string command = FindCommand(app, first) != nullptr ? first : "";
  // Option callbacks run inside parse and record their problems in `state`.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Exit 0 for help; verbosity has not been set at this point.
    Out(app.help());
    return kExitOk;
  } catch (const CLI::ParseError& error) {
    // A problem a callback recorded is reported instead of CLI11's message, in this tool's words.
    if (!state.problem.empty()) return UsageError(command, state.problem);
    return UsageError(command, ExplainParseError(error));
  }
  // A callback problem also ends a parse that CLI11 accepted.
  if (!state.problem.empty()) return UsageError(command, state.problem);
  if (quiet && verbose) return UsageError(command, "-q and -v exclude each other");
  // From here on Out and Detail follow -q and -v.
  verbosity = quiet ? Verbosity::kQuiet : verbose ? Verbosity::kVerbose : Verbosity::kNormal;
  // The one command given, or null for none.
  CLI::App* chosen = app.get_subcommands().empty() ? nullptr : app.get_subcommands().front();
  // Checked on the command when one was given, else on the main app.
  const int refused = RefuseExtras(chosen != nullptr ? chosen : &app, command);
  if (refused >= 0) return refused;

  if (chosen == nullptr) {
    // --version counts only when no command was given.
    if (version) {
      Out(VersionText());
      return kExitOk;
    }
    // Neither a command nor --version: the main help on stderr and exit 2.
    Err(mainHelp());
    return kExitUsage;
  }
  if (chosen == helpApp) {
    if (helpTopic.empty()) {
      Out(mainHelp());
      return kExitOk;
    }
    // "help COMMAND" shows that command's help with exit 0; an unknown name is a usage error.
    CLI::App* topic = FindCommand(app, helpTopic);
    if (topic == nullptr) return UsageError("help", "unknown command '" + helpTopic + "'");
    Out(topic->help());
    return kExitOk;
  }
  if (chosen == buildApp) return Build(build);
  if (chosen == signApp) {
    // The operand is checked here, since CLI11 does not require it.
    if (sign.file.empty()) return UsageError("sign", "which file?");
    return Sign(sign);
  }
  if (chosen == codesignApp) {
    if (codesign.setup.empty()) return UsageError("codesign", "which setup file?");
    return Codesign(codesign);
  }
  // list, verify and extract all need the operand.
  if (setup.empty())
    return UsageError(command, chosen == verifyApp ? "which file?" : "which setup file?");
  // CLI11's count tells a --keys that was given from none, since an empty value cannot tell them
  // apart.
  if (chosen == listApp) return List(setup, keys, listApp->count("--keys") > 0, json);
  if (chosen == verifyApp) return Verify(setup, keys, verifyApp->count("--keys") > 0, json);
  // Any command left at this point is extract.
  return Extract(setup, directory, mainName, keys, extractApp->count("--keys") > 0, unpack, force);
}

}  // namespace

// The entry point: every exception ends the run with a message and kExitFailed instead of
// escaping.
int RunSfxpack(const std::vector<std::u16string>& args) {
  try {
    return RunCommand(args);
  } catch (const std::bad_alloc&) {
    // A failed allocation gets its own message.
    Err("sfxpack: not enough memory\n");
  } catch (const std::exception& error) {
    Err(std::string("sfxpack: internal error: ") + error.what() + "\n");
  }
  // Reached only when an exception was caught.
  return kExitFailed;
}

}  // namespace sfx::pack
