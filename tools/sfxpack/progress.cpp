/*
 * Formats a progress-bar line and merges several staged operations into one progress. ProgressLine
 * clamps a Progress and lays out the bar, figures, pace and item, dropping the less important
 * pieces until the line fits its width. StagedProgress gives each stage a callback that rescales
 * that stage's count onto one common size before passing it to the shared callback.
 */
#include "sfxpack/progress.h"

#include <algorithm>
#include <string>

#include "common/u16.h"

namespace sfx::pack {
namespace {

constexpr size_t kBarWidth = 30, kNarrowestBar = 10;

// "217" MB, or "3.4" MB below 10 MB; "12" KB below 1 MB.
std::string Amount(uint64_t bytes, bool kilo) {
  if (kilo) return std::to_string(bytes / 1000);
  // Uses decimal units: 3,456,789 bytes is 34 tenths, shown as "3.4"; 217,000,000 is 2170 tenths,
  // shown as "217".
  const uint64_t tenths = bytes / 100000;
  if (tenths >= 100) return std::to_string(tenths / 10);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// "12 MB/s", "3.4 MB/s", "640 KB/s".
std::string Rate(double bytesPerSecond) {
  const uint64_t rate = static_cast<uint64_t>(bytesPerSecond);
  const bool kilo = rate < 1000000;
  return Amount(rate, kilo) + (kilo ? " KB/s" : " MB/s");
}

// "0:42", "12:05", "1:02:09".
std::string Duration(uint64_t seconds) {
  const auto two = [](uint64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  if (seconds >= 3600)
    return std::to_string(seconds / 3600) + ":" + two(seconds / 60 % 60) + ":" + two(seconds % 60);
  return std::to_string(seconds / 60) + ":" + two(seconds % 60);
}

size_t Columns(const std::string& text) {
  size_t columns = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which is one per
  // character.
  for (unsigned char c : text) columns += (c & 0xC0) != 0x80 ? 1 : 0;
  return columns;
}

}  // namespace

std::string ProgressLine(const Progress& progress, size_t width, double seconds) {
  // done is clamped to total, and a total of 0 shows as 100%.
  const uint64_t done = progress.done < progress.total ? progress.done : progress.total;
  const unsigned percent =
      progress.total == 0 ? 100 : static_cast<unsigned>(done * 100 / progress.total);
  const std::string number = std::to_string(percent);
  // The unit is chosen from the total so that both amounts share it.
  const bool kilo = progress.total < 1000000;
  const std::string figures = std::string(3 - number.size(), ' ') + number + "%  " +
                              Amount(done, kilo) + "/" + Amount(progress.total, kilo) +
                              (kilo ? " KB" : " MB");
  std::string pace;
  // done > 0 keeps rate nonzero for the division below; the time left is rounded to the nearest
  // second.
  if (seconds >= kSecondsBeforeRate && done > 0 && done < progress.total) {
    const double rate = static_cast<double>(done) / seconds;
    const double left = static_cast<double>(progress.total - done) / rate;
    pace = "  " + Rate(rate) + "  " + Duration(static_cast<uint64_t>(left + 0.5)) + " left";
  }
  // The bar gives up columns first, down to kNarrowestBar; then the rate and
  // the time left go, then the bar; the share and amounts stay.
  const size_t fixed = 3 + figures.size();  // "[", "] " around the bar
  const auto barRoom = [&](size_t used) { return width > used ? width - used : 0; };
  // Example: width 40, figures of 17 columns (fixed 20) and a 22-column pace leave no room. The
  // pace then goes, and the bar gets min(30, 20) = 20 columns, 6 of them '#' at 31%.
  size_t bar = std::min(kBarWidth, barRoom(fixed + pace.size()));
  if (bar < kNarrowestBar) {
    pace.clear();
    bar = std::min(kBarWidth, barRoom(fixed));
    if (bar < kNarrowestBar) bar = 0;
  }
  std::string line;
  if (bar != 0) {
    line = "[";
    for (size_t i = 0; i < bar; ++i) line += i < percent * bar / 100 ? '#' : '-';
    line += "] ";
  }
  line += figures + pace;

  if (!progress.item.empty()) {
    const std::string more =
        progress.more == 0 ? "" : " (+" + std::to_string(progress.more) + " more)";
    // Characters, not bytes: a UTF-8 continuation byte takes no column.
    std::u16string item(progress.item);
    const size_t used = Columns(line) + 2 + more.size();
    const size_t room = width > used ? width - used : 0;
    if (item.size() > room) {
      // Keeps the item's last room - 3 UTF-16 units behind "...". With 3 or fewer columns of room,
      // the item and its "(+N more)" are both dropped.
      item = room > 3 ? u"..." + item.substr(item.size() - (room - 3)) : std::u16string();
    }
    if (!item.empty()) line += "  " + ToUtf8(item) + more;
  }
  const size_t columns = Columns(line);
  if (columns < width) line += std::string(width - columns, ' ');
  if (columns > width) line.resize(width);  // only narrower than the figures: ASCII there
  return line;
}

ProgressFn StagedProgress::Stage() {
  if (!show_) return {};
  // The previous stage's last reported total joins the finished work; a stage that never reported
  // adds 0.
  before_ += current_;
  current_ = 0;
  const bool first = stages_++ == 0;
  return [this, first](const Progress& progress) {
    current_ = progress.total;
    // Only the first stage's own total becomes firstWork_; the later stages were counted in
    // laterWork_ up front.
    if (first) firstWork_ = progress.total;
    Show(progress, before_ + progress.done);
  };
}

void StagedProgress::Show(const Progress& progress, uint64_t done) {
  const uint64_t work = firstWork_ + laterWork_;
  Progress shown = progress;
  shown.total = size_;
  // Example: size 700, first work 700 and later work 700 give work 1400. A second stage at 350
  // done is 1050 overall, shown as 525. Zero work, or done reaching work, shows the full size.
  shown.done = work == 0 || done >= work
                   ? size_
                   : static_cast<uint64_t>(static_cast<double>(done) / work * size_);
  show_(shown);
}

}  // namespace sfx::pack
