// A command of sfxpack: it declares its own options on its part of the
// command line and, once the line is read, runs with the run's console.
// One file per command (build_command.cpp, list_command.cpp, ...); the
// dispatcher (run.cpp) knows them only by the table of commands below.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "sfxpack/cli/console.h"
#include "sfxpack/cli/options.h"
#include "sfxpack/keys.h"

namespace sfx::pack {

class Command {
 public:
  virtual ~Command() = default;
  // Adds the command's options and operand to `app`; their values land in
  // the command as CLI11 reads them, problems in `state`.
  virtual void Declare(CLI::App* app, ParseState& state) = 0;
  // Runs the command once the command line is read without problems.
  // Returns the exit code.
  virtual int Run(Console& console) = 0;
};

// A command as the dispatcher lists it: its name, the one-line summary of
// the list of commands, the text heading its help and the notes after it.
struct CommandEntry {
  const char* name;
  const char* summary;
  const char* usage;
  std::string footer;
  std::unique_ptr<Command> (*make)();
};

std::unique_ptr<Command> MakeBuildCommand();
std::unique_ptr<Command> MakeListCommand();
std::unique_ptr<Command> MakeVerifyCommand();
std::unique_ptr<Command> MakeExtractCommand();
std::unique_ptr<Command> MakeSignCommand();
std::unique_ptr<Command> MakeCodesignCommand();

// The commands in the order of the help's list ("help" is the
// dispatcher's own).
std::vector<CommandEntry> Commands();

// Helpers of several commands.

// How messages name an output: "-" is the standard output.
std::string OutputText(const std::u16string& output);

// Refuses a pipe (or "-", the standard input) where a file must be read
// from its end or more than once. Returns -1 to go on, or an exit code.
int RefusePipe(const Console& console, const std::u16string& path, const std::string& what);

// --keys K0;K1;K2;K3 as a key table; returns -1 to go on, or an exit code.
// With `failure`, a key file that cannot be read or used is left there
// (and -1 returned) for the caller to report in its own form.
int LoadKeyOption(const Console& console, const std::string& command, const std::u16string& keys,
                  KeyTable& table, PackResult* failure = nullptr);

// The warning for a file that a demo key signed, or nothing.
std::string DemoKeyWarning(const DsaPublicKey& key, const char* what);

// `name` in `folder`, with the host's separator between.
std::u16string JoinPath(const std::u16string& folder, const std::u16string& name);

// Reads the first `limit` bytes (or fewer) of the file at `path`; false
// when it cannot be read.
bool ReadHead(const std::u16string& path, uint64_t limit, std::vector<uint8_t>& bytes);

}  // namespace sfx::pack
