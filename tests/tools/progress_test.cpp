// The line of the command line's progress bar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/u16.h"
#include "sfxpack/progress.h"

namespace sfx::pack {
namespace {

// Drops only trailing blanks, so a row's expected text can leave out the padding that fills the
// width; blanks inside the line stay.
std::string Trimmed(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Each row is drawn at width 79 with no elapsed time, so no rate or time left appears. The line is
// checked for its text and for filling exactly 79 columns. Traced from the rows: 300000000 of
// 700000000 bytes is 42%, and 30 bar cells at that share give 12 filled ones. 12345 bytes show as
// 12 KB and 3400000 as 3.4 MB, so units count by 1000 and round down.
TEST(ProgressLine, ShowsTheShareTheAmountAndTheFileWorkedOn) {
  struct Row {
    const char* name;
    Progress progress;
    std::string expected;  // without the blanks that fill the width
  };
  // Longer than the room left at width 79, so its row shows the name cut from the front to
  // "...-part-0001.dat" while " (+12 more)" stays whole.
  const std::u16string longName =
      u"/very/long/folder/name/that/goes/on/and/on/and/on/installer-payload-part-0001.dat";
  // Below 10 MB the amounts show tenths, below 1 MB whole KB. A zero total shows a full bar. Done
  // past the total is shown as the total: 800 of 700 bytes gives 100% and 0/0 KB, since 700 bytes
  // round down to 0 KB. The last row feeds a UTF-16 name and expects it back in UTF-8.
  const std::vector<Row> rows = {
      {"nothing to do", {0, 0, u"", 0}, "[##############################] 100%  0/0 KB"},
      {"a file of several",
       {300000000, 700000000, u"data/core.dat", 1},
       "[############------------------]  42%  300/700 MB  data/core.dat (+1 more)"},
      {"below 10 MB, tenths",
       {3400000, 9000000, u"a.bin", 0},
       "[###########-------------------]  37%  3.4/9.0 MB  a.bin"},
      {"below 1 MB, KB",
       {12345, 500000, u"setup.ini", 0},
       "[------------------------------]   2%  12/500 KB  setup.ini"},
      {"done past the total counts as the total",
       {800, 700, u"", 0},
       "[##############################] 100%  0/0 KB"},
      {"a long name is cut at its start, never its count",
       {1, 2000000, longName, 12},
       "[------------------------------]   0%  0.0/2.0 MB  ...-part-0001.dat (+12 more)"},
      {"characters beyond ASCII",
       {1000000, 1000000, u"\u00c4nderung.txt", 0},
       "[##############################] 100%  1.0/1.0 MB  \xc3\x84nderung.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string line = ProgressLine(row.progress, 79);
    EXPECT_EQ(Trimmed(line), row.expected);
    size_t columns = 0;
    // Counts columns by skipping UTF-8 continuation bytes (10xxxxxx), so the two-byte Ä counts
    // once; a plain byte count would give 80 for that row.
    for (unsigned char c : line) columns += (c & 0xC0) != 0x80 ? 1 : 0;
    EXPECT_EQ(columns, 79u) << line;
  }
}

// The line follows the terminal's width (asked at each redraw, so a resized
// window gets lines of its new width); long work shows its rate and the
// time left.
TEST(ProgressLine, FollowsTheWidthAndShowsRateAndTimeLeft) {
  // Adds the width to draw at and the seconds since the work began, which the rate and the time
  // left are derived from.
  struct Row {
    const char* name;
    Progress progress;
    size_t width;
    double seconds;
    std::string expected;  // without the blanks that fill the width
  };
  const Progress core = {300000000, 700000000, u"data/core.dat", 1};
  const std::u16string longName =
      u"/very/long/folder/name/that/goes/on/and/on/and/on/installer-payload-part-0001.dat";
  // At 10 s, 300000000 bytes give 30 MB/s, and the 400 MB left take 13.3 s, shown 0:13. At 1000 s,
  // 50000000 bytes give 50 KB/s, and 650000000 left take 13000 s, shown 3:36:40. As the width
  // shrinks, the parts give way in this order: the name, then bar cells, then the rate and time
  // left (the bar regrows), then the bar, and last the figures are cut.
  const std::vector<Row> rows = {
      {"rate and time left", core, 100, 10,
       "[############------------------]  42%  300/700 MB  30 MB/s  0:13 left  data/core.dat (+1 "
       "more)"},
      {"not before two seconds", core, 100, 1.5,
       "[############------------------]  42%  300/700 MB  data/core.dat (+1 more)"},
      {"slow work: KB/s, hours",
       {50000000, 700000000, u"a", 0},
       100,
       1000,
       "[##----------------------------]   7%  50/700 MB  50 KB/s  3:36:40 left  a"},
      {"not once done",
       {700000000, 700000000, u"", 0},
       100,
       10,
       "[##############################] 100%  700/700 MB"},
      {"wide: the whole name",
       {1, 2000000, longName, 12},
       160,
       0,
       "[------------------------------]   0%  0.0/2.0 MB  " + ToUtf8(longName) + " (+12 more)"},
      {"narrow: the bar shrinks, the name goes", core, 60, 10,
       "[########-------------]  42%  300/700 MB  30 MB/s  0:13 left"},
      {"narrower: the bar narrower still", core, 50, 10,
       "[####-------]  42%  300/700 MB  30 MB/s  0:13 left"},
      {"narrower still: the rate goes, the bar grows back", core, 40, 10,
       "[########-------------]  42%  300/700 MB"},
      {"too narrow for a bar", core, 20, 10, " 42%  300/700 MB"},
      {"narrower than the figures", core, 10, 10, " 42%  300/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string line = ProgressLine(row.progress, row.width, row.seconds);
    EXPECT_EQ(Trimmed(line), row.expected);
    size_t columns = 0;
    for (unsigned char c : line) columns += (c & 0xC0) != 0x80 ? 1 : 0;
    // Every width, 10 as well as 160, must be filled exactly, padded or cut.
    EXPECT_EQ(columns, row.width) << line;
  }
}

}  // namespace
}  // namespace sfx::pack
