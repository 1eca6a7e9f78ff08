#include "common/join_path.h"

namespace sfx {

std::u16string JoinPath(const std::u16string& base, const char16_t* name) {
  const std::u16string tail = name ? std::u16string(name) : std::u16string();
  if (base.empty()) return tail;
  std::u16string joined = base;
  if (tail.empty()) return joined;

  if (joined.back() == u'"') joined.pop_back();
  // A name glued on with ':' (a stream of the base) takes the place of the
  // separator: the base loses its trailing backslash and gets none added.
  if (tail.front() == u':') {
    if (!joined.empty() && joined.back() == u'\\') joined.pop_back();
  } else if ((joined.empty() || joined.back() != u'\\') && tail.front() != u'\\') {
    joined += u'\\';
  }
  joined += tail;
  if (base.front() == u'"') joined += u'"';
  return joined;
}

}  // namespace sfx
