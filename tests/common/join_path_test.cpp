#include <gtest/gtest.h>

#include "common/join_path.h"
#include "common/u16.h"

namespace sfx {
namespace {

struct JoinCase {
  const char16_t* base;
  const char16_t* name;  // null: absent
  const char16_t* expected;
};

TEST(JoinPath, Table) {
  const JoinCase cases[] = {
      {u"C:\\a", u"b", u"C:\\a\\b"},
      {u"C:\\a\\", u"b", u"C:\\a\\b"},
      {u"C:\\a", u"\\b", u"C:\\a\\b"},
      {u"C:\\a\\", u"\\b", u"C:\\a\\\\b"},
      {u"\"C:\\a\"", u"b", u"\"C:\\a\\b\""},
      {u"\"C:\\a", u"b", u"\"C:\\a\\b\""},
      {u"C:\\a\"", u"b", u"C:\\a\\b"},
      {u"", u"b", u"b"},
      {u"", u"", u""},
      {u"C:\\a", u"", u"C:\\a"},
      {u"\"C:\\a\"", u"", u"\"C:\\a\""},
      {u"C:\\a", nullptr, u"C:\\a"},
      // A stream name is glued to the base without a separator.
      {u"C:\\a", u":s", u"C:\\a:s"},
      {u"C:\\a\\", u":s", u"C:\\a:s"},
      {u"C:\\work\\_nv_sfx.tm~a01234", u"Setup\\prodlink.dll",
       u"C:\\work\\_nv_sfx.tm~a01234\\Setup\\prodlink.dll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.base) + " + " + (c.name ? ToUtf8(c.name) : "(absent)"));
    EXPECT_EQ(ToUtf8(JoinPath(c.base, c.name)), ToUtf8(c.expected));
  }
}

}  // namespace
}  // namespace sfx
