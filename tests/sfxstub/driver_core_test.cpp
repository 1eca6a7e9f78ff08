// The driver's pure functions: options, exit-code mapping, argument text,
// placeholders, command lines and the error message.
#include <gtest/gtest.h>

#include "common/u16.h"
#include "sfxstub/command_line.h"
#include "sfxstub/messages.h"
#include "sfxstub/options.h"

namespace sfx {
namespace {

// ParseOptions returns whether the window is shown. The table shows options matched
// case-sensitively and anywhere in the text, even inside longer words: "/verysilent", "x/silenty"
// and "/msiextra" still set their flags, while "/SILENT", "/MSI" and "/autorun" set none and leave
// the window on. "/oem" hides the window but sets no flag.
TEST(ParseOptions, Table) {
  struct Case {
    const char16_t* text;
    // window is the expected return value; the other three are the expected flags after the call.
    bool window, silent, msi, autorun;
  };
  const Case cases[] = {
      {u"", true, false, false, false},
      {u"/silent", false, true, false, false},
      {u"/verysilent", false, true, false, false},
      {u"/oem", false, false, false, false},
      {u"/msi", false, false, true, false},
      {u"/silent /msi", false, true, true, false},
      {u"/SILENT /MSI", true, false, false, false},
      {u"/msiextra", false, false, true, false},
      {u"x/silenty", false, true, false, false},
      {u"/Autorun /silent", false, true, false, true},
      {u"/autorun", true, false, false, false},
      {u"/oem /oem /Autorun", false, false, false, true},
      {u"/msi /Autorun", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    ModeFlags modes;
    EXPECT_EQ(ParseOptions(c.text, modes), c.window);
    EXPECT_EQ(modes.silentMode, c.silent);
    EXPECT_EQ(modes.msiMode, c.msi);
    EXPECT_EQ(modes.autorunMode, c.autorun);
  }
}

// Only 0 and 0x20000000 map to 0, and only 1223 maps to 1602. Every other code maps to 1603,
// including 0x20000010, which differs from the success value only in its low bits, and 1602
// itself, so a code is never passed through unchanged.
TEST(MapExitCodeForMsi, Table) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0},
      {0x20000000, 0},
      {1223, 1602},
      {5, 1603},
      {0x20000010, 1603},
      {0x2000000A, 1603},
      {1006, 1603},
      {0xC0000005, 1603},
      {1602, 1603},
      {0xFFFFFFFF, 1603},
  };
  for (const auto& [code, mapped] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(MapExitCodeForMsi(code), mapped);
  }
}

// The name ends at the first blank outside quotes. A quote inside the name, as in C:\a"b c"d.exe,
// switches quoting, so "b c" stays part of the name. Tab, blank and the control character \x01
// after the name are all skipped before the arguments begin.
TEST(ArgumentText, SkipsProgramNameAndFollowingWhiteSpace) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"setup.exe", u""},
      {u"setup.exe /silent", u"/silent"},
      {u"\"C:\\My Files\\setup.exe\" /msi  x", u"/msi  x"},
      {u"\"C:\\My Files\\setup.exe\"/msi", u""},  // no white space: still the name
      {u"setup.exe\t \x01/oem", u"/oem"},
      {u"C:\\a\"b c\"d.exe e", u"e"},
      {u"", u""},
  };
  for (const auto& [line, args] : cases) {
    SCOPED_TRACE(ToUtf8(line));
    EXPECT_EQ(ToUtf8(ArgumentText(line)), ToUtf8(args));
  }
  // A null command line gives empty arguments instead of failing.
  EXPECT_EQ(ArgumentText(nullptr), u"");
}

// The first eight characters, the length of "/Autorun", are passed over without being checked. The
// result starts at the next blank and keeps it, so "/Autorunx /a b" gives " /a b", and text of
// eight characters or fewer gives nothing.
TEST(AutorunArguments, FromFirstBlankAfterTheOption) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"/Autorun /silent", u" /silent"},
      {u"/Autorun", u""},
      {u"/Autorun ", u" "},
      {u"/Autorunx /a b", u" /a b"},
      {u"/silent /Autorun", u""},  // the first eight characters are passed over
      {u"/Auto", u""},
  };
  for (const auto& [text, args] : cases) {
    SCOPED_TRACE(ToUtf8(text));
    EXPECT_EQ(ToUtf8(AutorunArguments(text)), ToUtf8(args));
  }
}

// Each match is replaced once, and the search resumes after the inserted value. A value containing
// the placeholder is therefore never expanded again. In "%X%%X%" with value "%", the inserted "%"
// cannot join the next match, so the result is "%%". A null placeholder or value leaves the text
// as it was.
TEST(ReplacePlaceholder, Table) {
  struct Case {
    const char16_t* text;
    const char16_t* placeholder;
    const char16_t* value;
    const char16_t* expected;
  };
  const Case cases[] = {
      {u"a %X% b %X%", u"%X%", u"v", u"a v b v"},
      {u"%x%", u"%X%", u"v", u"%x%"},  // case-sensitive
      {u"[%X%]", u"%X%", u"", u"[]"},
      {u"%X%", u"%X%", u"<%X%>", u"<%X%>"},  // inserted once, not again
      {u"%X% %X%", u"%X%", u"<%X%>", u"<%X%> <%X%>"},
      {u"<%X%> %X%", u"%X%", u"<%X%>", u"<%X%> <%X%>"},  // never nested
      {u"a %X% b", u"%X%", u"%X%", u"a %X% b"},          // equal: unchanged, ends
      {u"a %X% b", nullptr, u"v", u"a %X% b"},
      {u"a %X% b", u"%X%", nullptr, u"a %X% b"},
      {u"%X%%X%", u"%X%", u"%", u"%%"},
  };
  for (const auto& c : cases) {
    // The value can be null, so the trace prints "(null)" instead of passing null to ToUtf8.
    SCOPED_TRACE(ToUtf8(c.text) + " / " + (c.value ? ToUtf8(c.value) : "(null)"));
    std::u16string text = c.text;
    ReplacePlaceholder(text, c.placeholder, c.value);
    EXPECT_EQ(ToUtf8(text), ToUtf8(c.expected));
  }
}

// The builder always appends ' /srcpath "<src>" /sfxname "<name>"' to the filled template. In the
// nesting case, a name of "%TMPPATH%" ends up as the temporary path, so that tail exists before
// %TMPPATH% is filled. "%SFXNAME%" brought in by the arguments survives.
TEST(BuildSetupCommandLine, FillsTemplateAndPlaceholdersInOrder) {
  const std::u16string src = u"C:\\DOWNLO~1";
  const std::u16string tmp = u"C:\\Temp\\_nv_sfx.tm~a01234";
  // No "CMDL": the template alone, starting with a blank.
  EXPECT_EQ(BuildSetupCommandLine(u"", u"Norvel", src, tmp, u"/x"),
            u" /srcpath \"C:\\DOWNLO~1\" /sfxname \"Norvel\"");
  EXPECT_EQ(BuildSetupCommandLine(
                u"/sfx /sfxstorage \"%TMPPATH%\" /GetEdition:free /brandcode \"A\" %CMDLINE%",
                u"Norvel", src, tmp, u"/silent"),
            u"/sfx /sfxstorage \"C:\\Temp\\_nv_sfx.tm~a01234\" /GetEdition:free /brandcode \"A\" "
            u"/silent /srcpath \"C:\\DOWNLO~1\" /sfxname \"Norvel\"");
  // Every occurrence of %TMPPATH% is filled, not just the first.
  EXPECT_EQ(BuildSetupCommandLine(u"%TMPPATH%|%TMPPATH%", u"n", src, tmp, u""),
            u"C:\\Temp\\_nv_sfx.tm~a01234|C:\\Temp\\_nv_sfx.tm~a01234 /srcpath \"C:\\DOWNLO~1\" "
            u"/sfxname \"n\"");
  // An empty argument text removes "%CMDLINE%".
  EXPECT_EQ(BuildSetupCommandLine(u"[%CMDLINE%]", u"n", src, tmp, u""),
            u"[] /srcpath \"C:\\DOWNLO~1\" /sfxname \"n\"");
  // A placeholder brought in by a later value stays; by an earlier one it is replaced.
  EXPECT_EQ(BuildSetupCommandLine(u"%CMDLINE%", u"%TMPPATH%", src, tmp, u"%SFXNAME%"),
            u"%SFXNAME% /srcpath \"C:\\DOWNLO~1\" /sfxname \"C:\\Temp\\_nv_sfx.tm~a01234\"");
  // Lower case is not a placeholder.
  EXPECT_EQ(BuildSetupCommandLine(u"%tmppath%", u"n", src, tmp, u""),
            u"%tmppath% /srcpath \"C:\\DOWNLO~1\" /sfxname \"n\"");
}

// A null argument pointer gives the quoted path alone. An empty string gives the path and a
// trailing blank, so absent and empty arguments stay distinguishable.
TEST(ComposeLaunchCommandLine, QuotesPathAndAddsArguments) {
  std::u16string out;
  const std::u16string empty;
  const std::u16string args = u"/a \"b\"";
  ASSERT_TRUE(ComposeLaunchCommandLine(u"C:\\w\\norvel.setup", nullptr, out));
  EXPECT_EQ(out, u"\"C:\\w\\norvel.setup\"");
  ASSERT_TRUE(ComposeLaunchCommandLine(u"C:\\w\\norvel.setup", &empty, out));
  EXPECT_EQ(out, u"\"C:\\w\\norvel.setup\" ");
  ASSERT_TRUE(ComposeLaunchCommandLine(u"C:\\w\\norvel.setup", &args, out));
  EXPECT_EQ(out, u"\"C:\\w\\norvel.setup\" /a \"b\"");
}

TEST(ComposeLaunchCommandLine, RefusesWhatTheSystemCannotTake) {
  const std::u16string path = u"C:\\p.exe";  // quoted: 10 characters
  std::u16string out;
  // 10 + blank + arguments + terminator must fit into 32767.
  const std::u16string fits(32767 - 10 - 1 - 1, u'x');
  ASSERT_TRUE(ComposeLaunchCommandLine(path, &fits, out));
  EXPECT_EQ(out.size(), 32766u);
  const std::u16string tooLong(fits.size() + 1, u'x');
  // One character more would need 32768 including the terminator, so the call refuses it.
  EXPECT_FALSE(ComposeLaunchCommandLine(path, &tooLong, out));
  // A refused call clears out, removing the earlier successful result.
  EXPECT_TRUE(out.empty());
}

// The code is printed in decimal as a signed 32-bit value, so 0xFFFFFFFF shows as -1, and in eight
// uppercase hex digits. For extracting and spawning the message ends right after the step text.
TEST(FormatErrorMessage, CodeInDecimalAndHexWithStepText) {
  EXPECT_EQ(ToUtf8(FormatErrorMessage(1006, RunStep::kExtractMain)),
            "An error 1006 (000003EE) has occured.\nLast performed operation was:\n"
            "extracting main exe\n\n");
  EXPECT_EQ(ToUtf8(FormatErrorMessage(0xFFFFFFFF, RunStep::kSpawn)),
            "An error -1 (FFFFFFFF) has occured.\nLast performed operation was:\nspawning\n\n");
  // Opening the archive adds download advice. rfind at position 0 checks only that the message
  // starts with this text.
  const std::string first = ToUtf8(FormatErrorMessage(2, RunStep::kOpenArchive));
  EXPECT_EQ(first.rfind("An error 2 (00000002) has occured.\nLast performed operation was:\n"
                        "opening the self-extract archive\n\nTry to download setup file again.\n",
                        0),
            0u);
  const std::string tail =
      "If you use Internet Explorer, clear it's cache before downloading:\n"
      "Start->Control Panel->Internet Options and Delete Temporary Internet Files.\n\n";
  // The middle of the advice is not checked, only its start and this ending.
  ASSERT_GT(first.size(), tail.size());
  EXPECT_EQ(first.substr(first.size() - tail.size()), tail);
}

}  // namespace
}  // namespace sfx
