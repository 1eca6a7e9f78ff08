// IsSafeStoredName on names from the input: UTF-16LE code units, one name
// per stretch between zero units (a name the system handles ends at its
// first zero). An accepted name must be a plain name that stays inside the
// folder it is joined to and names no device.
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/sfx_format.h"
#include "common/join_path.h"
#include "fuzz_support.h"

using namespace sfx;

namespace {

char16_t AsciiUpper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// CON, PRN, AUX, NUL, COM0-9 and LPT0-9, in any case, as the part in front
// of the first dot with blanks at its end ignored.
bool NamesDevice(const std::u16string& name) {
  std::u16string base = name.substr(0, name.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.pop_back();
  for (char16_t& c : base) c = AsciiUpper(c);
  for (const char16_t* device : {u"CON", u"PRN", u"AUX", u"NUL"}) {
    if (base == device) return true;
  }
  if (base.size() != 4 || base[3] < u'0' || base[3] > u'9') return false;
  return base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0;
}

void CheckName(const std::u16string& name) {
  if (!IsSafeStoredName(name)) return;
  SFX_FUZZ_CHECK(!name.empty());
  SFX_FUZZ_CHECK(name.find_first_of(u"\\/:") == std::u16string::npos);
  SFX_FUZZ_CHECK(name != u"." && name != u"..");
  SFX_FUZZ_CHECK(name.back() != u'.' && name.back() != u' ');
  SFX_FUZZ_CHECK(!NamesDevice(name));
  // Joined to a folder it adds exactly one path component, itself.
  const std::u16string folder = u"C:\\work";
  const std::u16string joined = JoinPath(folder, name.c_str());
  SFX_FUZZ_CHECK(joined == folder + u"\\" + name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string name;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const auto unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (unit == 0) {
      CheckName(name);
      name.clear();
    } else {
      name += unit;
    }
  }
  CheckName(name);
  return 0;
}
