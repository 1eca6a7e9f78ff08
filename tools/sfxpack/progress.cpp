#include "sfxpack/progress.h"

#include <string>

#include "common/u16.h"

namespace sfx::pack {
namespace {

constexpr unsigned kBarWidth = 30;

// "217" MB, or "3.4" MB below 10 MB; "12" KB below 1 MB.
std::string Amount(uint64_t bytes, bool kilo) {
  if (kilo) return std::to_string(bytes / 1000);
  const uint64_t tenths = bytes / 100000;
  if (tenths >= 100) return std::to_string(tenths / 10);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

std::string ProgressLine(const Progress& progress, size_t width) {
  const uint64_t done = progress.done < progress.total ? progress.done : progress.total;
  const unsigned percent =
      progress.total == 0 ? 100 : static_cast<unsigned>(done * 100 / progress.total);
  std::string line = "[";
  for (unsigned i = 0; i < kBarWidth; ++i) line += i < percent * kBarWidth / 100 ? '#' : '-';
  line += "] ";
  const std::string number = std::to_string(percent);
  line += std::string(3 - number.size(), ' ') + number + "%  ";
  const bool kilo = progress.total < 1000000;
  line += Amount(done, kilo) + "/" + Amount(progress.total, kilo) + (kilo ? " KB" : " MB");

  if (!progress.item.empty()) {
    const std::string more =
        progress.more == 0 ? "" : " (+" + std::to_string(progress.more) + " more)";
    // Characters, not bytes: a UTF-8 continuation byte takes no column.
    std::u16string item(progress.item);
    const size_t room =
        width > line.size() + 2 + more.size() ? width - line.size() - 2 - more.size() : 0;
    if (item.size() > room) {
      item = room > 3 ? u"..." + item.substr(item.size() - (room - 3)) : std::u16string();
    }
    line += "  " + ToUtf8(item) + more;
  }
  size_t columns = 0;
  for (unsigned char c : line) columns += (c & 0xC0) != 0x80 ? 1 : 0;
  if (columns < width) line += std::string(width - columns, ' ');
  return line;
}

}  // namespace sfx::pack
