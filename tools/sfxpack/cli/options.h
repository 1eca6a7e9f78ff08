// The option plumbing every command shares: options that take one value
// once, options given any number of times in order, flags, the one operand,
// and the few value forms several commands read (numbers, packing methods,
// pass phrase sources).
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "package/package.h"
#include "sfxpack/keys.h"

namespace sfx::pack {

// The command line's parts that are read as given, one occurrence at a time
// and in order (CLI11 runs their callbacks while it parses), so that the
// first problem is reported in our words and --method can follow its --pack.
struct ParseState {
  std::string problem;         // the first problem met; empty when none
  std::u16string value;        // the value the problem is about
  std::set<std::string> seen;  // single-valued options already given

  void Fail(const std::string& why, const std::u16string& about = {}) {
    if (!problem.empty() || why.empty()) return;
    problem = why;
    value = about;
  }
};

// Adds an option that takes one value and may be given once; `apply`
// returns why the value is wrong, or nothing.
CLI::Option* AddSingle(CLI::App* app, ParseState& state, const std::string& names,
                       const std::string& typeName, const std::string& help,
                       std::function<std::string(const std::u16string&)> apply);

// AddSingle that keeps the value as it is in `target`.
CLI::Option* AddText(CLI::App* app, ParseState& state, const std::string& names,
                     const std::string& typeName, const std::string& help, std::u16string& target);

// Adds an option that may be given any number of times, each in turn.
CLI::Option* AddRepeated(CLI::App* app, ParseState& state, const std::string& names,
                         const std::string& typeName, const std::string& help,
                         std::function<std::string(const std::u16string&)> apply);

CLI::Option* AddFlag(CLI::App* app, const std::string& names, const std::string& help,
                     bool& target);

// A command's one operand (SETUP or FILE); a second one is left to the
// extras and refused as unexpected.
void AddOperand(CLI::App* app, const char* name, std::u16string& target);

// --passphrase-file and --passphrase-env, for an encrypted --key; a terminal
// is asked when neither is given.
void AddPassphraseOptions(CLI::App* app, ParseState& state, PassphraseSource& source);

// A decimal number of at most 18 digits, nothing else.
bool ParseNumber(const std::u16string& text, int64_t& value);

// "zlib" or "lzma" into `method`; returns why not, naming the option.
std::string SetMethod(PackMethod& method, const std::string& name, const std::u16string& value);

// The text as UTF-8, for messages.
std::string U8(const std::u16string& text);

}  // namespace sfx::pack
