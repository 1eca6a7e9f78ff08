// UTF-16 string helpers shared by the portable code. The system's text is
// UTF-16 code units (char16_t); conversion to the host's narrow encoding
// happens only at the edges that need it (POSIX paths, console output).
#pragma once

#include <string>
#include <string_view>

namespace sfx {

// Converts UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string ToUtf8(std::u16string_view text);

// Converts UTF-8 to UTF-16. Invalid sequences become U+FFFD.
std::u16string FromUtf8(std::string_view text);

// Widens single bytes to UTF-16 code units of the same value (Latin-1).
std::u16string FromBytes(std::string_view bytes);

// Length of a zero-terminated UTF-16 string; 0 for null.
size_t Length(const char16_t* text);

}  // namespace sfx
