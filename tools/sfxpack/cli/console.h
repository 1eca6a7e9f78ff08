// The console of one sfxpack run: how much it says (-q, -v), where its
// report goes (stdout, or stderr while stdout carries a file), its
// messages on stderr and its progress line. Made once per run and handed
// to the command; nothing of it outlives the run.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "sfxpack/pack_result.h"
#include "sfxpack/progress.h"

namespace sfx::pack {

// Exit codes of sfxpack.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the work failed, or a setup was refused
constexpr int kExitUsage = 2;   // the command line is wrong

// Where a value of the command line came from when a description file gave
// it: "setup.desc:3".
struct Origin {
  std::u16string value;
  std::string where;
};

// -q: nothing on stdout but what was asked for (JSON); -v: details too.
enum class Verbosity { kQuiet, kNormal, kVerbose };

class Console {
 public:
  Verbosity verbosity() const { return verbosity_; }
  void set_verbosity(Verbosity verbosity) { verbosity_ = verbosity; }
  bool verbose() const { return verbosity_ == Verbosity::kVerbose; }

  // The command's report on stdout; nothing under -q.
  void Out(const std::string& text) const;
  // Details that only -v shows.
  void Detail(const std::string& text) const;
  // Output the user asked for by an option (JSON): written even under -q.
  void Data(const std::string& text) const;
  // Messages and warnings on stderr, whatever the verbosity.
  void Err(const std::string& text) const;

  // Says what is wrong with the command line and where to read more
  // ("sfxpack COMMAND --help"; "sfxpack --help" for an empty command).
  // Returns kExitUsage.
  int UsageError(const std::string& command, const std::string& message) const;

  // Tells `result`'s warnings, and its message when it failed. Returns
  // kExitOk or kExitFailed.
  int Report(const PackResult& result) const;

  // The values that description files gave, so that every message about
  // one of them names the file and line ("setup.desc:3: ...").
  void set_origins(std::vector<Origin> origins) { origins_ = std::move(origins); }
  // "file:line: " of the description-file line that gave `value`, or "".
  std::string Locate(const std::u16string& value) const;

  // "-o -": the command's file goes to the standard output, unless that is
  // a terminal; the report then goes to stderr. Returns -1 to go on, or an
  // exit code.
  int TakeStdout(const std::string& command, const std::u16string& output);

 private:
  // "file:line: " of the first described value that `message` quotes.
  std::string Where(const std::string& message) const;

  Verbosity verbosity_ = Verbosity::kNormal;
  std::vector<Origin> origins_;
  // Set while the standard output carries a file ("-o -").
  bool stdoutTaken_ = false;
};

// A progress bar on stderr, drawn only when stderr is a terminal, the
// command is not quiet (-q) and writes no JSON, and the work has already
// taken a while; redrawn at most ten times a second, so that drawing costs
// nothing however often the work reports. Each redraw asks the terminal's
// width, so the bar follows a resized window.
class ProgressBar {
 public:
  explicit ProgressBar(const Console& console, bool wanted = true);
  ~ProgressBar() { Finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(const Progress& progress);
  // The callback for the library's operations; empty when no bar is drawn.
  ProgressFn Callback();
  // Clears the bar's line.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;
  // The width when the terminal does not tell.
  static constexpr size_t kDefaultColumns = 80;
  const Console& console_;
  bool enabled_;
  bool drawn_ = false;
  size_t width_ = 0;  // of the line drawn last
  Clock::time_point start_, last_;
};

}  // namespace sfx::pack
