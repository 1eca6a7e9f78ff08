/*
 * Routes a run's text by verbosity and by whether the standard output carries a file. It prefixes
 * messages with the description-file line of a value they quote, and draws a throttled progress
 * line on stderr. TakeStdout must run before any Out or Detail call that should move to stderr,
 * since it sets the flag they read.
 */
#include "sfxpack/cli/console.h"

#include <cstdio>

#include "sfxpack/host.h"
#include "sfxpack/output_file.h"
#include "sfxpack/texts.h"

namespace sfx::pack {

void Console::Out(const std::string& text) const {
  // While "-o -" puts a file on stdout, the report goes to stderr so that it cannot mix into the
  // file's bytes.
  if (verbosity_ != Verbosity::kQuiet) std::fputs(text.c_str(), stdoutTaken_ ? stderr : stdout);
}

void Console::Detail(const std::string& text) const {
  if (verbosity_ == Verbosity::kVerbose) std::fputs(text.c_str(), stdoutTaken_ ? stderr : stdout);
}

// Data ignores both the verbosity and stdoutTaken_.
void Console::Data(const std::string& text) const { std::fputs(text.c_str(), stdout); }

void Console::Err(const std::string& text) const { std::fputs(text.c_str(), stderr); }

std::string Console::Locate(const std::u16string& value) const {
  // The first origin with an equal value wins.
  for (const Origin& origin : origins_) {
    if (origin.value == value) return origin.where + ": ";
  }
  return {};
}

std::string Console::Where(const std::string& message) const {
  for (const Origin& origin : origins_) {
    // A message that already starts with some origin's "file:line:" gets no second prefix.
    if (message.rfind(origin.where + ":", 0) == 0) return {};  // named already
  }
  for (const Origin& origin : origins_) {
    // Otherwise the first origin whose value appears in the message, in Quoted's form, names the
    // line.
    if (message.find(Quoted(origin.value)) != std::string::npos) return origin.where + ": ";
  }
  return {};
}

int Console::UsageError(const std::string& command, const std::string& message) const {
  Err("sfxpack: " + Where(message) + message + "\n");
  // An empty command points to "sfxpack --help"; any other points to "sfxpack COMMAND --help".
  Err("Try '" + (command.empty() ? std::string("sfxpack") : "sfxpack " + command) + " --help'.\n");
  return kExitUsage;
}

int Console::Report(const PackResult& result) const {
  // Warnings are printed first, whether or not the result failed.
  for (const std::string& warning : result.warnings)
    Err("sfxpack: warning: " + Where(warning) + warning + "\n");
  if (result.ok()) return kExitOk;
  Err("sfxpack: " + Where(result.message) + result.message + "\n");
  return kExitFailed;
}

int Console::TakeStdout(const std::string& command, const std::u16string& output) {
  // Only an output that IsStandardOutput accepts matters; anything else returns -1 and changes
  // nothing.
  if (!IsStandardOutput(output)) return -1;
  if (host::StdoutIsTerminal()) {
    return UsageError(command, "the standard output is a terminal; redirect it, or give -o FILE");
  }
  stdoutTaken_ = true;
  return -1;
}

ProgressBar::ProgressBar(const Console& console, bool wanted)
    : console_(console),
      enabled_(wanted && console.verbosity() != Verbosity::kQuiet && host::StderrIsTerminal()),
      start_(Clock::now()) {}

void ProgressBar::Update(const Progress& progress) {
  if (!enabled_) return;
  const auto now = Clock::now();
  // Nothing is drawn during the first 500 ms. After that there is at most one redraw every 100 ms.
  if (now - start_ < std::chrono::milliseconds(500)) return;
  if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  drawn_ = true;
  // One column short of the terminal's width: a line that fills the last
  // column makes some terminals wrap.
  const size_t columns = host::StderrColumns();
  // A width of 0 means the terminal did not tell, and 80 - 1 = 79 columns is then used.
  width_ = (columns != 0 ? columns : kDefaultColumns) - 1;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // The "\r" returns to the line's start, so each drawing overwrites the one before.
  console_.Err("\r" + ProgressLine(progress, width_, seconds));
  std::fflush(stderr);
}

ProgressFn ProgressBar::Callback() {
  if (!enabled_) return {};
  // The callback captures `this`, so it must not be called after the bar is destroyed.
  return [this](const Progress& progress) { Update(progress); };
}

void ProgressBar::Finish() {
  if (!drawn_) return;
  // Blanks as many columns as the last drawing used. Resetting drawn_ makes the destructor's
  // Finish do nothing after an explicit Finish.
  console_.Err("\r" + std::string(width_, ' ') + "\r");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace sfx::pack
