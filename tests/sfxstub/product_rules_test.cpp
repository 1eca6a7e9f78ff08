// The decisions of the installed-product check and the edition query:
// package names, identifiers, the registry walk, the folder rule, the 8-bit
// path, the product's answer and the package's age. Native and under Wine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <vector>

#include "common/result_codes.h"
#include "common/u16.h"
#include "sfxstub/clock.h"
#include "sfxstub/product_rules.h"

namespace sfx {
namespace {

// Each row gives one text and what the three predicates must say about it. Letters match in either
// case, but the length must be exact, so a trailing blank or an extra letter is rejected, and the
// empty text matches nothing.
TEST(ProductRules, EditionPackageNamesAndIdentifiers) {
  struct Row {
    const char16_t* text;
    bool package, legacy, current;
  };
  const Row rows[] = {
      {u"prod-nis.rpk", true, false, false},
      {u"PROD-NIS.RPK", true, false, false},
      {u"Prod-Nbp.Rpk", true, false, false},
      {u"prod-xyz.rpk", false, false, false},
      {u"prod-nis.rpk ", false, false, false},
      {u"prod-nis.rpkx", false, false, false},
      {u"nv_pro", false, true, false},
      {u"NV_SRV", false, true, false},
      {u"Nv_Net", false, true, false},
      {u"nv_pr", false, false, false},
      {u"nis", false, false, true},
      {u"NBP", false, false, true},
      {u"nis ", false, false, false},
      {u"", false, false, false},
      // Only ASCII letters fold: a dotless or dotted capital I is no "i".
      {u"n\u0130s", false, false, false},
      {u"n\u0131s", false, false, false},
  };
  for (const Row& row : rows) {
    // The UTF-8 form of the text is traced so that a failing row names its input.
    SCOPED_TRACE(ToUtf8(row.text));
    EXPECT_EQ(IsEditionPackageName(row.text), row.package);
    EXPECT_EQ(IsLegacyProduct(row.text), row.legacy);
    EXPECT_EQ(IsCurrentProduct(row.text), row.current);
  }
}

// TerminatedText gets a buffer and its length in UTF-16 units. It returns the text before the
// first zero within that length and ignores anything after it: {n,i,s,0,x,0} gives "nis". With no
// zero inside the count it gives nullopt.
TEST(ProductRules, TerminatedTextNeverReadsPastTheBuffer) {
  const char16_t nis[6] = {u'n', u'i', u's', 0, u'x', 0};
  EXPECT_EQ(TerminatedText(nis, 6), u"nis");
  const char16_t full[4] = {u'a', u'b', u'c', u'd'};
  EXPECT_EQ(TerminatedText(full, 4), std::nullopt);
  // A shorter count than the array still finds no zero, so the answer stays nullopt.
  EXPECT_EQ(TerminatedText(full, 3), std::nullopt);
  const char16_t last[4] = {u'a', u'b', u'c', 0};
  // A zero in the last counted slot still counts as inside the buffer.
  EXPECT_EQ(TerminatedText(last, 4), u"abc");
  const char16_t empty[1] = {0};
  EXPECT_EQ(TerminatedText(empty, 1), u"");
}

// A registry as a table of keys and their text values; records every key
// the walk asks for.
class TableRegistry final : public ProductRegistry {
 public:
  // Maps each key path to its value names and their texts.
  std::map<std::u16string, std::map<std::u16string, std::u16string>> keys;
  // Holds every path passed to Open, in order, including keys that do not exist. Its size shows
  // how far the walk went before it stopped.
  std::vector<std::u16string> asked;

  // The path is recorded before the lookup, so failed opens are counted too. open_ then points at
  // the key's values, or is null when the key is missing.
  bool Open(const char16_t* keyPath) override {
    asked.push_back(keyPath);
    const auto it = keys.find(keyPath);
    open_ = it == keys.end() ? nullptr : &it->second;
    return open_ != nullptr;
  }
  // The size argument is ignored. A read after a failed Open gives nullopt, as does a value the
  // open key lacks.
  std::optional<std::u16string> Read(const char16_t* name, size_t) override {
    if (open_ == nullptr) return std::nullopt;
    const auto it = open_->find(name);
    if (it == open_->end()) return std::nullopt;
    return it->second;
  }

 private:
  // Points into keys and is replaced by each Open, so a Read always sees the key opened last.
  const std::map<std::u16string, std::u16string>* open_ = nullptr;
};

TEST(ProductRules, FindInstalledProduct) {
  const std::u16string L = kLegacyProductKey;
  const std::u16string C1 = kCurrentProductKeys[0];
  const std::u16string C2 = kCurrentProductKeys[1];
  const std::u16string P = kProductValue;
  const std::u16string F = kProgramFolderValue;
  const std::u16string F4 = kLegacyProgramFolderValue;
  // The expected outcome of a row: nothing found, a legacy product or a current product.
  enum Found { kNone, kLegacy, kCurrent };
  struct Row {
    const char* what;
    std::map<std::u16string, std::map<std::u16string, std::u16string>> keys;
    const char16_t* kept;  // "Product" left by an earlier read in the process
    Found found;
    const char16_t* folder;
    // The number of Open calls the walk must make, which fixes where it stops.
    size_t keysAsked;
  };
  // The rows show the order of the walk. The legacy key is tried first, and a legacy identifier
  // there settles the search on that key alone: it is found with a folder and nothing is found
  // without one. Otherwise the current keys are tried in order, and the first one that opens
  // decides. A Product that is not read keeps the earlier value, which may come from the legacy
  // key or from before the call. A ProgramFolder value is preferred over the F4 value.
  const Row rows[] = {
      {"nothing installed", {}, u"", kNone, u"", 3},
      {"legacy NV_SRV",
       {{L, {{P, u"NV_SRV"}, {F, u"C:\\A"}}}, {C1, {{P, u"nis"}, {F, u"C:\\C"}}}},
       u"",
       kLegacy,
       u"C:\\A",
       1},
      {"legacy folder from Norvel4ProgramFolder",
       {{L, {{P, u"nv_net"}, {F4, u"C:\\B"}}}},
       u"",
       kLegacy,
       u"C:\\B",
       1},
      {"legacy without a folder: no current key tried",
       {{L, {{P, u"nv_pro"}}}, {C1, {{P, u"nis"}, {F, u"C:\\C"}}}},
       u"",
       kNone,
       u"",
       1},
      {"legacy key holding nis, no current key",
       {{L, {{P, u"nis"}, {F, u"C:\\A"}}}},
       u"",
       kNone,
       u"",
       3},
      {"legacy key's nis kept when the current key has no Product",
       {{L, {{P, u"nis"}}}, {C1, {{F, u"C:\\C"}}}},
       u"",
       kCurrent,
       u"C:\\C",
       2},
      {"legacy key without Product",
       {{L, {{F, u"C:\\A"}}}, {C1, {{P, u"nis"}, {F, u"C:\\C"}}}},
       u"",
       kCurrent,
       u"C:\\C",
       2},
      {"both current keys: the first",
       {{C1, {{P, u"nis"}, {F, u"C:\\C"}}}, {C2, {{P, u"nbp"}, {F, u"C:\\D"}}}},
       u"",
       kCurrent,
       u"C:\\C",
       2},
      {"first current key without Product: the second is not tried",
       {{C1, {{F, u"C:\\C"}}}, {C2, {{P, u"nis"}, {F, u"C:\\D"}}}},
       u"",
       kNone,
       u"",
       2},
      {"a Product kept from earlier", {{C1, {{F, u"C:\\C"}}}}, u"nbp", kCurrent, u"C:\\C", 2},
      {"second current key", {{C2, {{P, u"NBP"}, {F, u"C:\\D"}}}}, u"", kCurrent, u"C:\\D", 3},
      {"current key with a legacy identifier",
       {{C1, {{P, u"nv_pro"}, {F, u"C:\\C"}}}},
       u"",
       kNone,
       u"",
       2},
      {"both folder values: ProgramFolder",
       {{C1, {{P, u"nis"}, {F, u"C:\\C"}, {F4, u"C:\\E"}}}},
       u"",
       kCurrent,
       u"C:\\C",
       2},
      {"folder from Norvel4ProgramFolder",
       {{C1, {{P, u"nis"}, {F4, u"C:\\E"}}}},
       u"",
       kCurrent,
       u"C:\\E",
       2},
      {"current key without a folder", {{C1, {{P, u"nis"}}}}, u"", kNone, u"", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh registry for each row, so that asked counts only this row's opens.
    TableRegistry registry;
    registry.keys = row.keys;
    ProductValues values;
    // Seeds the Product value that a read finding no Product leaves in place.
    values.product = row.kept;
    const auto product = FindInstalledProduct(registry, values);
    // ASSERT ends the whole test on a mismatch, so the dereferences below run only when a product
    // was expected and found.
    ASSERT_EQ(product.has_value(), row.found != kNone);
    // Checked even when nothing is found, since where the walk stops is part of the rule.
    EXPECT_EQ(registry.asked.size(), row.keysAsked);
    if (!product) continue;
    EXPECT_EQ(product->legacy, row.found == kLegacy);
    EXPECT_EQ(ToUtf8(product->programFolder), ToUtf8(row.folder));
    // The chosen folder must also be written back into values, not only returned.
    EXPECT_EQ(ToUtf8(values.programFolder), ToUtf8(row.folder));
  }
}

TEST(ProductRules, OnlyAnAbsoluteFolderIsLoadedFrom) {
  const std::pair<const char16_t*, bool> rows[] = {
      {u"C:\\Program Files\\Norvel", true},
      {u"z:\\", true},
      {u"\\\\server\\share\\Norvel", true},
      {u"\\\\?\\C:\\Norvel", true},
      {u"", false},
      {u"Norvel", false},
      {u"Setup", false},
      {u".\\Norvel", false},
      {u"..\\Norvel", false},
      {u"\\Norvel", false},  // the current drive's root
      {u"C:Norvel", false},  // relative to the current folder of drive C
      {u"C:", false},
      {u"\\\\\\x", false},
      {u"1:\\Norvel", false},
      {u"\"C:\\Norvel\"", false},
  };
  for (const auto& [folder, absolute] : rows) {
    SCOPED_TRACE(ToUtf8(folder));
    EXPECT_EQ(IsAbsoluteFolder(folder), absolute);
  }
}

// Each UTF-16 unit below 0x100 becomes one byte of the same value: U+00E9 gives 0xE9 and U+0080
// gives 0x80. A single unit at or above 0x100 makes the whole result nullopt instead of a
// shortened path. That includes U+0416, U+0100 and either half of a surrogate pair.
TEST(ProductRules, LegacyPathBytesNeverCutThePath) {
  EXPECT_EQ(LegacyPathBytes(u"C:\\Temp\\norvel.setup"), std::string("C:\\Temp\\norvel.setup"));
  EXPECT_EQ(LegacyPathBytes(u"C:\\caf\u00E9\\\u00FF\u0080"), std::string("C:\\caf\xE9\\\xFF\x80"));
  EXPECT_EQ(LegacyPathBytes(u""), std::string());
  EXPECT_EQ(LegacyPathBytes(u"C:\\\u0416\\norvel.setup"), std::nullopt);
  EXPECT_EQ(LegacyPathBytes(u"C:\\a\\norvel.setup\u0100"), std::nullopt);
  EXPECT_EQ(LegacyPathBytes(u"C:\\\xD83D\xDE00"), std::nullopt);
}

// The status is looked at first: kSfxProductUpdating gives kBusy whatever the result is. Otherwise
// the result decides: 0 is taken even with status 7, and any other result (5, -1, or 1 with
// kSfxRestartSetup) is declined.
TEST(ProductRules, StatusIsJudgedBeforeResult) {
  struct Row {
    int32_t result;
    uint32_t status;
    ProductAnswer answer;
  };
  const Row rows[] = {
      {0, 0, ProductAnswer::kTaken},
      {0, 7, ProductAnswer::kTaken},
      {5, 0, ProductAnswer::kDeclined},
      {-1, 0, ProductAnswer::kDeclined},
      {1, kSfxProductUpdating, ProductAnswer::kBusy},
      {0, kSfxProductUpdating, ProductAnswer::kBusy},
      {1, kSfxRestartSetup, ProductAnswer::kDeclined},
  };
  for (const Row& row : rows) {
    // The status is traced in hex.
    SCOPED_TRACE(testing::Message() << row.result << " / " << std::hex << row.status);
    EXPECT_EQ(JudgeAnswer(row.result, row.status), row.answer);
  }
}

// Builds local midnight of the given day. The tm fields count years from 1900 and months from 0.
// tm_isdst = -1 lets the conversion decide whether daylight saving applies on that date, so a
// summer mark is not off by an hour.
int64_t LocalMidnight(int year, int month, int day) {
  std::tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_isdst = -1;
  return MakeLocalTime(fields);
}

TEST(ProductRules, PackageIsOldOnlyAfter365Days) {
  // The mark is local midnight of the same day a year later (365 days:
  // no 29 February in between), or 29 February when there is one.
  struct Row {
    const char* buildDate;
    int year, month, day;  // the mark
  };
  const Row rows[] = {
      {"Aug 21 2012", 2013, 8, 21}, {"Feb  5 2013", 2014, 2, 5},   {"Sep  9 2021", 2022, 9, 9},
      {"Mar  1 2015", 2016, 2, 29}, {"Dec 31 2037", 2038, 12, 31},  // past the 32-bit time_t
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.buildDate);
    const int64_t mark = LocalMidnight(row.year, row.month, row.day);
    // Only a time strictly after the mark makes the package old: one second before the mark and
    // the mark itself are not old, one second later is.
    EXPECT_FALSE(IsBuildDateOld(row.buildDate, mark - 1));
    EXPECT_FALSE(IsBuildDateOld(row.buildDate, mark));
    EXPECT_TRUE(IsBuildDateOld(row.buildDate, mark + 1));
    EXPECT_TRUE(IsBuildDateOld(row.buildDate, mark + 86400 * 400));
    // Time 0 lies before every build date, so it is never old.
    EXPECT_FALSE(IsBuildDateOld(row.buildDate, 0));
  }
  // Dates that do not parse never count as old, even in 2030. The cases are empty text, an unknown
  // month, a day-first order, a cut or overlong month name, a day that is not a number and a
  // missing year.
  for (const char* bad : {"", "Foo 21 2012", "Aug", "21 Aug 2012", "ug 21 2012", "Augu 21 2012",
                          "Aug x 2012", "Aug 21"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsBuildDateOld(bad, LocalMidnight(2030, 1, 1)));
  }
}

// Sets the time zone of the C runtime for the life of the object.
class ScopedTimeZone {
 public:
  // TZ is saved only when it is set. An empty old_ then means "unset", and the destructor removes
  // TZ instead of restoring it.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(zone);
  }
  ~ScopedTimeZone() { Set(old_.empty() ? nullptr : old_.c_str()); }

 private:
  // Defined once for each platform below; a null zone removes TZ.
  static void Set(const char* zone);
  std::string old_;
};

#ifdef _WIN32
// _putenv_s with an empty value removes the variable. _tzset makes the runtime read TZ again
// before the next local-time conversion.
void ScopedTimeZone::Set(const char* zone) {
  _putenv_s("TZ", zone ? zone : "");
  _tzset();
}
#else
// setenv overwrites any existing TZ. Without tzset the runtime could keep converting with the zone
// it had read earlier.
void ScopedTimeZone::Set(const char* zone) {
  if (zone) {
    setenv("TZ", zone, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
#endif

TEST(ProductRules, BuildDayIsLocalMidnight) {
  // Five hours west of UTC, midnight is 05:00 UTC: a rule counting in UTC
  // would make the package old five hours early.
  ScopedTimeZone zone("EST5");
  const std::pair<const char*, int64_t> rows[] = {
      {"Aug 21 2012", 1377061200},  // 2013-08-21 05:00 UTC
      {"Feb  5 2013", 1391576400},  // 2014-02-05 05:00 UTC
  };
  for (const auto& [date, mark] : rows) {
    SCOPED_TRACE(date);
    EXPECT_FALSE(IsBuildDateOld(date, mark));
    EXPECT_TRUE(IsBuildDateOld(date, mark + 1));
  }
}

// A fixed count of seconds, so Now can be compared exactly while this clock is installed.
int64_t FixedClock() { return 1234567890; }

TEST(ProductRules, ClockAndBuildDate) {
  // The form "Aug 21 2012", a day below 10 with a blank before it.
  EXPECT_TRUE(std::regex_match(
      BuildDate(),
      std::regex(
          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ( [1-9]|[12][0-9]|3[01]) 2[0-9]{3}")))
      << BuildDate();
  // SetClock returns the clock it replaces. Restoring it below keeps later tests on the real time.
  const ClockFunction before = SetClock(FixedClock);
  EXPECT_EQ(Now(), 1234567890);
  SetClock(before);
  // A gap of up to two seconds allows for a second boundary between the two readings.
  EXPECT_LE(std::abs(Now() - static_cast<int64_t>(std::time(nullptr))), 2);
}

TEST(ProductRules, EditionQueryIsCaseSensitive) {
  // The rows show a case-sensitive search for "/GetEdition:" anywhere in the line. Text glued in
  // front is allowed, nothing is needed after the colon, and a blank in place of the colon fails.
  const std::pair<const char16_t*, bool> rows[] = {
      {u"/sfx /GetEdition:free", true},
      {u"x/GetEdition:", true},
      {u"/GetEdition:", true},
      {u"/getedition:free", false},
      {u"/GETEDITION:free", false},
      {u"/GetEdition free", false},
      {u"", false},
  };
  for (const auto& [line, asks] : rows) {
    SCOPED_TRACE(ToUtf8(line));
    EXPECT_EQ(AsksForEdition(line), asks);
  }
}

}  // namespace
}  // namespace sfx
