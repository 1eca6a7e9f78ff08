/*
 * Turns result codes, bytes, block kinds, methods and times into the fixed texts the tool's
 * messages use. Dates are worked out from day counts with integer arithmetic only.
 */
#include "sfxpack/texts.h"

#include "common/u16.h"
#include "fileobj/file_objects.h"
#include "sfxpack/host.h"

namespace sfx::pack {
namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  // Moves day 0 from 1970-01-01 to 0000-03-01, so each counted year ends with February and its
  // leap day; 146097 is the number of days in a 400-year era. Tracing day 0: era 4, doe 135080,
  // yoe 369, doy 306, mp 10, which gives 1970-01-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// Right only for 0..99, which every caller's month, day, hour, minute or second is.
std::string TwoDigits(unsigned value) {
  return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
}

}  // namespace

std::string Quoted(const std::u16string& path) { return "'" + ToUtf8(path) + "'"; }

PackResult CannotRead(const std::u16string& path, const std::string& why, Result code) {
  return Failure(PackError::kReadFailed, "cannot read " + Quoted(path) + ": " + why, code);
}

std::string CodeText(Result code) {
  std::string hex = "0x";
  // Eight 4-bit steps from bit 28 down give all 8 hex digits, so 1006 gives 000003EE.
  for (int shift = 28; shift >= 0; shift -= 4) hex += kHexDigits[(code >> shift) & 15];
  return std::to_string(static_cast<int32_t>(code)) + " (" + hex + ")";
}

std::string ByteText(unsigned value) {
  return std::string("0x") + kHexDigits[(value >> 4) & 15] + kHexDigits[value & 15];
}

std::string SystemErrorText(Result code) {
  // The host's own text when the code came from a runtime error number
  // (always so for the file objects of this host).
  const int number = LastRuntimeError();
  // The runtime error number is used only when it maps to this very code, so a number left by some
  // other call does not lend its text.
  if (number != 0 && MapRuntimeError(number) == code) return host::RuntimeErrorText(number);
  switch (code) {
    case kErrorFileNotFound:
    case kErrorPathNotFound:
      return "No such file or directory";
    case kErrorAccessDenied:
      return "Permission denied";
    case kErrorNotEnoughMemory:
      return "Not enough memory";
    case kErrorTooManyOpenFiles:
      return "Too many open files";
    case kErrorDiskFull:
      return "No space left on device";
    default:
      return "system error " + CodeText(code);
  }
}

const char* KindName(SignatureKind kind) {
  switch (kind) {
    case SignatureKind::RawSignature:
      return "raw signature";
    case SignatureKind::TextSignature:
      return "text signature";
    case SignatureKind::TextDigest:
      return "text digest";
  }
  // Reached only for a value outside the enum's three kinds.
  return "unknown";
}

const char* MethodName(PackMethod method) { return method == PackMethod::kLzma ? "lzma" : "zlib"; }

std::string UtcTimeText(int64_t seconds) {
  // Division truncates toward zero, so a negative remainder moves into the previous day: -1 second
  // gives day -1 and 86399 seconds, which is 1969-12-31 23:59:59.
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  const auto secs = static_cast<unsigned>(rest);
  return std::to_string(year) + "-" + TwoDigits(month) + "-" + TwoDigits(day) + " " +
         TwoDigits(secs / 3600) + ":" + TwoDigits(secs / 60 % 60) + ":" + TwoDigits(secs % 60);
}

}  // namespace sfx::pack
