// The dispatcher: reads the command line, hands it to the command it names
// (or to help and --version), and is the one place where an exception that
// escaped the work becomes a message and an exit code.
#include "sfxpack/cli/run.h"

#include <cryptopp/cryptlib.h>

#include <algorithm>
#include <memory>
#include <new>

#include "common/u16.h"
#include "sfxpack/cli/command.h"
#include "sfxpack/cli/description_file.h"
#include "sfxpack/cli/help_texts.h"
#include "sfxpack/keys.h"
#include "signature/key_table.h"

namespace sfx::pack {
namespace {

// The first argument a command did not know, as a usage error; -1 when none.
int RefuseExtras(const Console& console, const CLI::App* app, const std::string& command) {
  std::vector<std::string> extras = app->remaining();
  // CLI11 keeps the "--" that ended the options among the extras; it is no
  // argument of its own.
  const auto mark = std::find(extras.begin(), extras.end(), "--");
  if (mark != extras.end()) extras.erase(mark);
  if (extras.empty()) return -1;
  const std::string& first = extras.front();
  const bool option = first.size() > 1 && first[0] == '-';
  if (command.empty()) return console.UsageError("", "unknown command '" + first + "'");
  return console.UsageError(command,
                            (option ? "unknown option '" : "unexpected argument '") + first + "'");
}

// CLI11's own words for a value that is missing or not allowed, in ours.
std::string ExplainParseError(const CLI::ParseError& error) {
  const std::string what = error.what();
  const size_t colon = what.find(':');
  const size_t override = what.find(" was given a disallowed flag override");
  if (override != std::string::npos) {
    const std::string flag = what.substr(0, override);
    return (flag.rfind("-", 0) == 0 ? flag : "--" + flag) + " takes no value";
  }
  const std::string name = what.substr(0, colon);
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && colon != std::string::npos &&
      name.rfind("-", 0) == 0)
    return name + " needs a value";
  return what;
}

// The version and this build's key table: the keys that verify and extract
// check against unless --keys is given.
std::string VersionText() {
  std::string text = std::string("sfxpack ") + kToolVersion +
                     "\nbuilt-in keys (verify, extract and list check against them):\n";
  for (uint32_t slot = 0; slot < kKeySlotCount; ++slot) {
    const DsaPublicKey& key = kPublicKeyTable[slot];
    text += "  slot " + std::to_string(slot) + "  " + KeyFingerprint(key) +
            (DemoKeySlot(key) >= 0 ? "  DEMO KEY (its private half is published)" : "") + "\n";
  }
  return text;
}

CLI::App* FindCommand(CLI::App& app, const std::string& name) {
  const std::vector<CLI::App*> found =
      app.get_subcommands([&name](CLI::App* sub) { return sub->get_name() == name; });
  return found.empty() ? nullptr : found.front();
}

// The whole command line as CLI11 reads it: the commands with their
// options, help, --version, and -q and -v on every command but help.
class CommandLine {
 public:
  CommandLine() : app_(kMainUsage, "sfxpack") {
    app_.formatter(std::make_shared<HelpFormatter>());
    app_.allow_extras();
    app_.require_subcommand(0, 1);
    app_.add_flag("-V,--version", version_, "show the version and this build's keys");
    for (const CommandEntry& entry : Commands()) {
      CLI::App* sub = app_.add_subcommand(entry.name, entry.usage);
      // The summary for the list of commands, kept as the command's group,
      // which CLI11 shows nowhere else.
      sub->group(entry.summary);
      if (!entry.footer.empty()) sub->footer(entry.footer);
      commands_.push_back({sub, entry.make()});
      commands_.back().command->Declare(sub, state_);
    }
    help_ = app_.add_subcommand("help", kHelpUsage);
    help_->group("describe a command");
    help_->add_option("COMMAND", helpTopic_);
    app_.footer(kMainFooter);
    for (CLI::App* sub : app_.get_subcommands([](CLI::App*) { return true; })) {
      sub->allow_extras();
      if (sub == help_) continue;
      AddFlag(sub, "-q,--quiet", "print nothing but errors and warnings (and asked-for JSON)",
              quiet_);
      AddFlag(sub, "-v,--verbose",
              "print details too (build and extract: each file; list and verify: each stored "
              "file's form; sign: the key)",
              verbose_);
    }
  }

  // Reads `args` (description files already expanded) and runs what they
  // name; `first` is the first argument as given.
  int Run(Console& console, const std::vector<std::u16string>& args, const std::string& first) {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed;
    for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(U8(*it));
    const std::string command = FindCommand(app_, first) != nullptr ? first : "";
    try {
      app_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
      console.Out(app_.help());
      return kExitOk;
    } catch (const CLI::ParseError& error) {
      if (!state_.problem.empty()) return ParseProblem(console, command);
      return console.UsageError(command, ExplainParseError(error));
    }
    if (!state_.problem.empty()) return ParseProblem(console, command);
    if (quiet_ && verbose_) return console.UsageError(command, "-q and -v exclude each other");
    console.set_verbosity(quiet_     ? Verbosity::kQuiet
                          : verbose_ ? Verbosity::kVerbose
                                     : Verbosity::kNormal);
    CLI::App* chosen = app_.get_subcommands().empty() ? nullptr : app_.get_subcommands().front();
    const int refused = RefuseExtras(console, chosen != nullptr ? chosen : &app_, command);
    if (refused >= 0) return refused;
    if (chosen == nullptr) {
      if (version_) {
        console.Out(VersionText());
        return kExitOk;
      }
      console.Err(MainHelp());
      return kExitUsage;
    }
    if (chosen == help_) return Help(console);
    for (const Entry& entry : commands_) {
      if (entry.app == chosen) return entry.command->Run(console);
    }
    return kExitUsage;
  }

  std::string MainHelp() {
    return app_.get_formatter()->make_help(&app_, "sfxpack", CLI::AppFormatMode::Normal);
  }

 private:
  struct Entry {
    CLI::App* app;
    std::unique_ptr<Command> command;
  };

  // The first problem met while the command line was read, with the
  // description-file line of the value it is about.
  int ParseProblem(const Console& console, const std::string& command) const {
    return console.UsageError(command, console.Locate(state_.value) + state_.problem);
  }

  int Help(const Console& console) {
    if (helpTopic_.empty()) {
      console.Out(MainHelp());
      return kExitOk;
    }
    CLI::App* topic = FindCommand(app_, helpTopic_);
    if (topic == nullptr) return console.UsageError("help", "unknown command '" + helpTopic_ + "'");
    console.Out(topic->help());
    return kExitOk;
  }

  CLI::App app_;
  ParseState state_;
  std::vector<Entry> commands_;
  CLI::App* help_ = nullptr;
  std::string helpTopic_;
  bool version_ = false, quiet_ = false, verbose_ = false;
};

int RunCommand(Console& console, const std::vector<std::u16string>& args) {
  CommandLine line;
  if (args.empty()) {
    console.Err(line.MainHelp());
    return kExitUsage;
  }
  std::vector<std::u16string> expanded;
  std::vector<Origin> origins;
  const int described = ExpandDescriptions(console, args, expanded, origins);
  if (described >= 0) return described;
  console.set_origins(std::move(origins));
  return line.Run(console, expanded, U8(args.front()));
}

}  // namespace

int RunSfxpack(const std::vector<std::u16string>& args) {
  Console console;
  try {
    return RunCommand(console, args);
  } catch (const std::bad_alloc&) {
    console.Err("sfxpack: not enough memory\n");
  } catch (const CryptoPP::Exception& error) {
    console.Err(std::string("sfxpack: the cryptographic library failed: ") + error.what() + "\n");
  } catch (const std::exception& error) {
    console.Err(std::string("sfxpack: internal error: ") + error.what() + "\n");
  } catch (...) {
    console.Err("sfxpack: internal error: an unknown exception\n");
  }
  return kExitFailed;
}

}  // namespace sfx::pack
