#include <gtest/gtest.h>

#include "common/u16.h"

namespace sfx {
namespace {

TEST(U16, RoundTripsThroughUtf8) {
  const std::u16string samples[] = {u"",
                                    u"plain",
                                    u"caf\u00e9",
                                    u"\u20ac 5",
                                    u"\U0001F600 smile",
                                    u"C:\\Temp\\_nv_sfx.tm~a00001"};
  for (const auto& s : samples) {
    SCOPED_TRACE(ToUtf8(s));
    EXPECT_EQ(FromUtf8(ToUtf8(s)), s);
  }
}

TEST(U16, BrokenInputBecomesReplacementCharacter) {
  EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(FromUtf8("a\xC3"), u"a\uFFFD");
  EXPECT_EQ(FromUtf8("\xFF"), u"\uFFFD");
}

TEST(U16, BytesWidenOneToOne) {
  EXPECT_EQ(FromBytes(std::string("A\0\xE9", 3)), std::u16string(u"A\0\u00e9", 3));
  EXPECT_EQ(Length(nullptr), 0u);
  EXPECT_EQ(Length(u"abc"), 3u);
}

}  // namespace
}  // namespace sfx
