// The help texts of sfxpack: what each command does, its notes, and the
// formatter that lays a command's help out. The manual page and the bash
// completion are written from these texts (make_docs.py reads the built
// tool's help), so they are the one place the tool describes itself.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace sfx::pack {

// The tool's version, as --version and the JSON documents name it.
extern const char kToolVersion[];
extern const char kMainUsage[];
extern const char kMainFooter[];
extern const char kBuildUsage[];
extern const char kBuildFooter[];
extern const char kCodesignUsage[];
extern const char kListUsage[];
extern const char kVerifyUsage[];
extern const char kPassphraseNote[];
extern const char kKeySignerNote[];
extern const char kKeysHelp[];
extern const char kExtractUsage[];
extern const char kSignUsage[];
extern const char kHelpUsage[];

// Help as this tool has always shown it: the usage line and what the command
// does first, then the generated list of options and commands, then notes.
class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter() { column_width(28); }

  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override;
  // Descriptions wrapped to fit 80 columns beside the option names.
  std::string make_option_desc(const CLI::Option* option) const override;
  // A command in the list of commands: its name and its one-line summary.
  std::string make_subcommand(const CLI::App* sub) const override;
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode) const override;
  // The operands are named in the usage line.
  std::string make_positionals(const CLI::App*) const override { return {}; }
};

}  // namespace sfx::pack
