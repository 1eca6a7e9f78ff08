#include "sfxstub/product_rules.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/result_codes.h"
#include "sfxstub/clock.h"

namespace sfx {

const char16_t kPartPackagePattern[] = u"part-prg*.rpk";
const char16_t kProductPackagePattern[] = u"prod-*.rpk";

const char16_t kLegacyProductKey[] = u"Software\\Tarnby Software\\Norvel\\4.0";
const char16_t* const kCurrentProductKeys[2] = {
    u"Software\\NORVEL Software\\Norvel",
    u"Software\\Tarnby Software\\Norvel\\5.0",
};
const char16_t kProductValue[] = u"Product";
const char16_t kProgramFolderValue[] = u"ProgramFolder";
const char16_t kLegacyProgramFolderValue[] = u"Norvel4ProgramFolder";

const char16_t kProductLibrary[] = u"Setup\\prodlink.dll";
const char16_t kProductSetupCopy[] = u"Setup\\Sfx\\norvel.setup";
const char kCopySfxExport[] = "prodlinkCopySfx";

const char16_t kSpawnForDeleterOption[] = u" /spawnfordeleter";
const char16_t kInetOption[] = u" /inet";

namespace {

constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; }

bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool EqualsAny(std::u16string_view text, std::initializer_list<std::u16string_view> choices) {
  for (std::u16string_view choice : choices) {
    if (EqualsAsciiNoCase(text, choice)) return true;
  }
  return false;
}

bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Local midnight of the build date in seconds since 1970 UTC; daylight
// saving time is left to the system to decide. The date is read by hand,
// not with sscanf: the C runtime's scanf would bring its whole number
// parser, floating point included, into the stub's image.
std::optional<int64_t> BuildDayStart(const char* buildDate) {
  const char* at = buildDate;
  while (*at == ' ') ++at;
  const char* month = at;
  while (*at != '\0' && *at != ' ') ++at;
  if (at - month != 3) return std::nullopt;
  int monthIndex = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::strncmp(kMonths + 3 * i, month, 3) == 0) monthIndex = i;
  }
  if (monthIndex < 0) return std::nullopt;
  char* end = nullptr;
  const long day = std::strtol(at, &end, 10);
  if (end == at) return std::nullopt;
  at = end;
  const long year = std::strtol(at, &end, 10);
  if (end == at) return std::nullopt;
  std::tm fields = {};
  fields.tm_mday = static_cast<int>(day);
  fields.tm_mon = monthIndex;
  fields.tm_year = static_cast<int>(year - 1900);
  fields.tm_isdst = -1;
  const int64_t start = MakeLocalTime(fields);
  if (start == -1) return std::nullopt;
  return start;
}

}  // namespace

bool IsEditionPackageName(std::u16string_view name) {
  return EqualsAny(name, {u"prod-nis.rpk", u"prod-nbp.rpk"});
}

bool IsLegacyProduct(std::u16string_view product) {
  return EqualsAny(product, {u"nv_pro", u"nv_net", u"nv_srv"});
}

bool IsCurrentProduct(std::u16string_view product) { return EqualsAny(product, {u"nis", u"nbp"}); }

std::optional<std::u16string> TerminatedText(const char16_t* buffer, size_t capacity) {
  for (size_t i = 0; i < capacity; ++i) {
    if (buffer[i] == 0) return std::u16string(buffer, i);
  }
  return std::nullopt;
}

std::optional<InstalledProduct> FindInstalledProduct(ProductRegistry& registry,
                                                     ProductValues& values) {
  bool legacy = false;
  if (registry.Open(kLegacyProductKey)) {
    if (auto product = registry.Read(kProductValue, kProductCapacity)) {
      values.product = *product;
      legacy = IsLegacyProduct(values.product);
    }
  }
  if (!legacy) {
    if (!registry.Open(kCurrentProductKeys[0]) && !registry.Open(kCurrentProductKeys[1])) {
      return std::nullopt;
    }
    // A failed read here leaves what the legacy key's read left.
    if (auto product = registry.Read(kProductValue, kProductCapacity)) values.product = *product;
    if (!IsCurrentProduct(values.product)) return std::nullopt;
  }
  std::optional<std::u16string> folder = registry.Read(kProgramFolderValue, kProgramFolderCapacity);
  if (!folder) folder = registry.Read(kLegacyProgramFolderValue, kProgramFolderCapacity);
  if (!folder) return std::nullopt;
  values.programFolder = *folder;
  return InstalledProduct{legacy, values.programFolder};
}

bool IsAbsoluteFolder(std::u16string_view folder) {
  if (folder.size() < 3) return false;
  const bool drive = IsAsciiLetter(folder[0]) && folder[1] == u':' && folder[2] == u'\\';
  const bool unc = folder[0] == u'\\' && folder[1] == u'\\' && folder[2] != u'\\';
  return drive || unc;
}

std::optional<std::string> LegacyPathBytes(std::u16string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (char16_t c : path) {
    if (c > 0xFF) return std::nullopt;
    bytes.push_back(static_cast<char>(c));
  }
  return bytes;
}

ProductAnswer JudgeAnswer(int32_t result, uint32_t status) {
  if (status == kSfxProductUpdating) return ProductAnswer::kBusy;
  return result == 0 ? ProductAnswer::kTaken : ProductAnswer::kDeclined;
}

bool IsBuildDateOld(const char* buildDate, int64_t now) {
  const std::optional<int64_t> start = BuildDayStart(buildDate);
  return start && now > *start + kPackageMaxAge;
}

bool IsPackageOld() { return IsBuildDateOld(BuildDate(), Now()); }

bool AsksForEdition(std::u16string_view setupCommandLine) {
  return setupCommandLine.find(u"/GetEdition:") != std::u16string_view::npos;
}

}  // namespace sfx
