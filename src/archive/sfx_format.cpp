#include "archive/sfx_format.h"

namespace sfx {
namespace {

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool IsDeviceName(std::u16string base) {
  // The system ignores blanks at the end of a device name ("NUL .txt").
  while (!base.empty() && base.back() == u' ') base.pop_back();
  for (auto& c : base) c = Upper(c);
  if (base == u"CON" || base == u"PRN" || base == u"AUX" || base == u"NUL" || base == u"CONIN$" ||
      base == u"CONOUT$") {
    return true;
  }
  if (base.size() != 4 || (base.compare(0, 3, u"COM") != 0 && base.compare(0, 3, u"LPT") != 0)) {
    return false;
  }
  // The system also takes the superscript digits one to three for ports.
  const char16_t digit = base[3];
  return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
         digit == u'\u00B3';
}

}  // namespace

bool IsSafeStoredName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  if (name.find_first_of(std::u16string_view(u"\\/:\0", 4)) != std::u16string::npos) return false;
  if (name.back() == u'.' || name.back() == u' ') return false;
  return !IsDeviceName(name.substr(0, name.find(u'.')));
}

void AppendChunk(std::vector<uint8_t>& out, const char* tag, const std::vector<uint8_t>& payload) {
  out.insert(out.end(), tag, tag + 4);
  AppendUInt32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

bool TextPayload(const std::u16string& text, std::vector<uint8_t>& payload) {
  payload.clear();
  for (char16_t c : text) {
    if (c > 0xFF) return false;
    payload.push_back(static_cast<uint8_t>(c));
  }
  return true;
}

}  // namespace sfx
