#pragma once

#include <string>

namespace sfx {

// Joins a directory and a name by the stub's one path rule:
// - an empty base gives the name unchanged; an absent or empty name gives
//   the base unchanged;
// - a closing double quote of the base is dropped, a backslash is put in
//   between unless the base ends or the name begins with one, and a base
//   that begins with a double quote gets one at the end;
// - a name that begins with ':' is glued to the base without a separator,
//   replacing the base's last character.
// `name` may be null (absent). Returns a new string owned by the caller.
std::u16string JoinPath(const std::u16string& base, const char16_t* name);

}  // namespace sfx
