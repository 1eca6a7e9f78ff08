// The decisions of the installed-product check and of the edition query,
// free of any system call: which package file counts, which registry key
// and which edition identifiers, the program folder's form, the 8-bit path
// for a legacy installation, the product's answer and the package's age.
// The registry, the file search and the library loader sit behind them in
// product_check.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sfx {

// Edition package files in the working directory.
extern const char16_t kPartPackagePattern[];     // "part-prg*.rpk": must match for the check to run
extern const char16_t kProductPackagePattern[];  // "prod-*.rpk": the first match names the edition

// Registry keys under HKEY_LOCAL_MACHINE and their text values.
extern const char16_t kLegacyProductKey[];            // "Software\Tarnby Software\Norvel\4.0"
extern const char16_t* const kCurrentProductKeys[2];  // tried in this order
extern const char16_t kProductValue[];                // "Product"
extern const char16_t kProgramFolderValue[];          // "ProgramFolder"
extern const char16_t
    kLegacyProgramFolderValue[];  // "Norvel4ProgramFolder", read when the first fails

// The buffers the values are read into, in UTF-16 characters with the
// terminating zero.
constexpr size_t kProductCapacity = 100;
constexpr size_t kProgramFolderCapacity = 260;

// The installed product's files, relative to its program folder, and the
// library's export.
extern const char16_t kProductLibrary[];    // "Setup\prodlink.dll"
extern const char16_t kProductSetupCopy[];  // "Setup\Sfx\norvel.setup"
extern const char kCopySfxExport[];         // "prodlinkCopySfx"

// What the check and the edition query append to the setup command line.
extern const char16_t kSpawnForDeleterOption[];  // " /spawnfordeleter"
extern const char16_t kInetOption[];             // " /inet"

// Whether the first "prod-*.rpk" match is one of the two edition files
// for which the check runs ("prod-nis.rpk", "prod-nbp.rpk"), ASCII case
// ignored.
bool IsEditionPackageName(std::u16string_view name);

// Edition identifiers of the "Product" value, ASCII case ignored: "nv_pro",
// "nv_net", "nv_srv" for a legacy installation, "nis", "nbp" for a current
// one.
bool IsLegacyProduct(std::u16string_view product);
bool IsCurrentProduct(std::u16string_view product);

// The text of a value read into a buffer of `capacity` characters: up to
// the first zero. nullopt when the buffer holds no zero, so that a value
// that fills its buffer is never read past its end.
std::optional<std::u16string> TerminatedText(const char16_t* buffer, size_t capacity);

// The registry as the check reads it: HKEY_LOCAL_MACHINE, one key open at
// a time, for reading.
class ProductRegistry {
 public:
  virtual ~ProductRegistry() = default;
  // Opens `keyPath` in place of the key open before. False when it cannot
  // be opened; no key is open then.
  virtual bool Open(const char16_t* keyPath) = 0;
  // Reads the text value `name` of the open key into a buffer of
  // `capacity` characters. The text when the read worked and the value
  // ends with a zero inside the buffer; otherwise nullopt.
  virtual std::optional<std::u16string> Read(const char16_t* name, size_t capacity) = 0;
};

// The values that successful reads left; they stay for the life of the
// process, so a later failed read keeps an earlier one's text.
struct ProductValues {
  std::u16string product;
  std::u16string programFolder;
};

struct InstalledProduct {
  bool legacy = false;
  std::u16string programFolder;
};

// Finds the installed product that can take the setup program: a legacy
// installation when the legacy key's "Product" is a legacy identifier,
// else the first current key that opens, whose "Product" (or, when that
// read fails, what `values` kept) must be a current identifier; then its
// "ProgramFolder", else its "Norvel4ProgramFolder". nullopt when any of
// these is missing. Updates `values` with every successful read.
std::optional<InstalledProduct> FindInstalledProduct(ProductRegistry& registry,
                                                     ProductValues& values);

// Whether the library may be loaded from `folder`: a drive letter, a colon
// and a backslash, or a UNC path (two backslashes and a name). An empty or
// relative folder would make the loader look below the current folder.
bool IsAbsoluteFolder(std::u16string_view folder);

// The 8-bit form of a path for a legacy installation: each character is
// the byte of the same value. nullopt when a character is above U+00FF,
// since that form would name another file.
std::optional<std::string> LegacyPathBytes(std::u16string_view path);

// The product's answer to the hand-over: the status before the result.
enum class ProductAnswer {
  kBusy,      // status 0x2000000A: the product is updating; setup must not start
  kTaken,     // result 0: start the product's copy of the setup program
  kDeclined,  // anything else: start the working directory's copy
};
ProductAnswer JudgeAnswer(int32_t result, uint32_t status);

// The age limit of a package: 365 days.
constexpr int64_t kPackageMaxAge = 31536000;

// Whether more than 365 days have passed at `now` (seconds since 1970 UTC)
// since local midnight of `buildDate`, a date in the form "Aug 21 2012"
// (a day below 10 with a blank before it). Exactly 365 days after, it is
// not old yet. A text that does not read as a date is never old.
bool IsBuildDateOld(const char* buildDate, int64_t now);

// The day the stub was built, in the form "Aug 21 2012".
const char* BuildDate();

// Whether this stub is more than 365 days old at the clock's time (Now()).
bool IsPackageOld();

// Whether the setup command line asks for the edition: "/GetEdition:"
// anywhere, case-sensitive.
bool AsksForEdition(std::u16string_view setupCommandLine);

}  // namespace sfx
