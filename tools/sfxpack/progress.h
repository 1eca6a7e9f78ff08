// The progress of a long operation (build, verify, extract) as the library
// reports it to the command line, and the line a progress bar shows for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sfx::pack {

struct Progress {
  uint64_t done = 0;   // bytes worked through so far; never goes back
  uint64_t total = 0;  // bytes to work through in all; done reaches it at the end
  // The file being worked on: of several at once the first in the order of
  // the operation. Empty when none is (between files, at the end).
  std::u16string_view item;
  size_t more = 0;  // how many other files are worked on at the same time
};

// Called on the thread that started the operation, never on two at once.
using ProgressFn = std::function<void(const Progress&)>;

// Several operations shown as one progress in `size` units, e.g. the bytes
// of a setup that they read more than once over: each stage's own count is
// scaled by its share of all the work. The first stage's work is the total
// it reports; `laterWork` is that of all later stages together.
class StagedProgress {
 public:
  StagedProgress(ProgressFn show, uint64_t size, uint64_t laterWork)
      : show_(std::move(show)), size_(size), laterWork_(laterWork) {}
  StagedProgress(const StagedProgress&) = delete;
  StagedProgress& operator=(const StagedProgress&) = delete;

  // The callback for the next stage, valid while this lives; empty when
  // `show` is.
  ProgressFn Stage();

 private:
  void Show(const Progress& progress, uint64_t done);

  ProgressFn show_;
  uint64_t size_, laterWork_;
  uint64_t firstWork_ = 0;
  uint64_t before_ = 0;   // the work of the stages before the current one
  uint64_t current_ = 0;  // the current stage's total
  int stages_ = 0;
};

// How long the work must have run before its rate and time left are shown:
// earlier figures mostly measure the start.
constexpr double kSecondsBeforeRate = 2.0;

// What a progress bar of `width` columns shows for `progress` after
// `seconds` of work, e.g.
//   [#########-----------]  31%  217/700 MB  24 MB/s  0:20 left  data/core.dat (+1 more)
// The bar and figures come first, then the rate and the time left (from
// kSecondsBeforeRate on, while work is left), then the item, cut at its
// start ("...") to fit, never its "(+N more)". On a narrow line the bar
// shrinks to 10 columns, then the rate and time left go, then the bar.
// Exactly `width` columns (UTF-8 counted as characters), blanks at the end.
std::string ProgressLine(const Progress& progress, size_t width, double seconds = 0);

}  // namespace sfx::pack
