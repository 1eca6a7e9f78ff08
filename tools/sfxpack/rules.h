// The rules that several commands apply to what goes into or comes out of
// a setup: stored names (what the stub accepts, and when two names are the
// same file on Windows), texts stored with a text signature, and which key
// may sign a setup's outer raw block. Building, signing, reading and
// extracting all ask here, so that they never disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sfxpack/pack_result.h"
#include "signature/sign.h"

namespace sfx::pack {

// Whether `key` may sign a setup's outer raw block: a key of this build's
// slot 0, 1 or 2. Returns ok; kBadKey (no key, or the key of slot 3, which
// the stub never tries for raw blocks); kForeignKey (a key in no slot,
// unless allowed; then a warning says the stub will refuse the setup).
PackResult CheckRawKey(const DsaPrivateKey* key, bool allowForeignKey,
                       std::vector<std::string>& warnings);

// Why `name` cannot be a stored file's name, or empty when it can: it must
// be a plain file name that the stub accepts (see IsSafeStoredName) with
// every character from U+0020 to U+00FF and none of < > " | ? *.
std::string CheckStoredName(const std::u16string& name);

// The last component of `path`: what a stored file is called by default.
std::u16string FileNameOf(const std::u16string& path);

// Why `bytes` cannot be stored as text, or empty when it can: a text holds
// only tab, CR, LF and the characters 0x20 to 0x7E (a text signature covers
// only printable bytes, so anything else could change unnoticed) and no
// "KVXSignA" (it would confuse the search for its block).
std::string CheckText(const uint8_t* bytes, size_t size);

// CheckText over a text that comes in pieces: Feed them in order, then
// Problem() says what CheckText says of them all together.
class TextChecker {
 public:
  void Feed(const uint8_t* bytes, size_t size);
  std::string Problem() const;

 private:
  uint64_t offset_ = 0;
  std::string badByte_;      // the first byte that is not text, said
  bool holdsMagic_ = false;  // "KVXSignA" was found
  std::string tail_;         // the last bytes fed, fewer than the magic has
};

// The latest time a "PTRL" can hold: 2106-02-07 06:28:15 UTC.
constexpr int64_t kMaxStoredTime = 0xFFFFFFFFll;

// Whether two stored names name the same file on Windows, whose file
// names ignore case: ASCII letters and the Latin-1 letters (U+00E0 to
// U+00FE but U+00F7) are folded to upper case, the only letters a stored
// name can hold.
bool SameStoredName(const std::u16string& a, const std::u16string& b);

}  // namespace sfx::pack
