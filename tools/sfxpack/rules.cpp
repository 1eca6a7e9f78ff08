/*
 * Applies the shared checks on keys, stored names and texts. Stored names are compared with a case
 * fold limited to the Latin-1 range they can hold. They are checked character by character before
 * the stub's own rule decides. TextChecker keeps only an offset, the first problem and a short
 * tail, so a text can be fed in pieces of any size.
 */
#include "sfxpack/rules.h"

#include <string_view>

#include "archive/sfx_format.h"
#include "common/stub_files.h"
#include "sfxpack/host.h"
#include "sfxpack/texts.h"
#include "signature/key_table.h"
#include "signature/signature_block.h"

namespace sfx::pack {
namespace {

char16_t FoldCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  // Latin-1 lower case 0xE0 to 0xFE maps to 0xC0 to 0xDE. 0xF7 is skipped as it is not a letter,
  // and 0xFF stays as it is.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
    return static_cast<char16_t>(c - 0x20);  // Latin-1 letters
  return c;
}

}  // namespace

bool SameStoredName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

PackResult CheckRawKey(const DsaPrivateKey* key, bool allowForeignKey,
                       std::vector<std::string>& warnings) {
  if (key == nullptr)
    return Failure(PackError::kBadKey, "a private key is needed to sign the setup");
  const int slot = FindKeySlot(*key);
  // A negative slot, handled below, stands for a key in none of the slots.
  if (slot == 3) {
    return Failure(
        PackError::kBadKey,
        "the key is the one of key slot 3, which signs text blocks only: the stub never checks a "
        "raw "
        "signature block with it (use the key of slot 0, 1 or 2, or the text digest form)");
  }
  if (slot < 0) {
    if (!allowForeignKey) {
      return Failure(PackError::kForeignKey,
                     "the key belongs to none of this build's key slots, so this build's stub "
                     "would refuse the "
                     "setup (a foreign key must be allowed explicitly)");
    }
    warnings.push_back(
        "the key belongs to none of this build's key slots: this build's stub will refuse the "
        "setup");
  }
  // A default PackResult is ok.
  return {};
}

std::u16string FileNameOf(const std::u16string& path) {
  size_t start = path.size();
  while (start > 0 && !host::IsPathSeparator(path[start - 1])) --start;
  return path.substr(start);
}

std::string CheckStoredName(const std::u16string& name) {
  for (char16_t c : name) {
    if (c > 0xFF) return "has a character above U+00FF, which the archive cannot hold";
    if (c < 0x20 || c == 0x7F) return "has a control character";
    if (c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*') {
      return "has one of the characters < > \" | ? *, which Windows does not allow in file names";
    }
  }
  // Character problems are reported first. The checks below only explain why IsSafeStoredName
  // refused, and whatever none of them matches is reported as a reserved device name.
  if (IsSafeStoredName(name)) return {};
  if (name.empty()) return "is empty";
  if (name.find_first_of(u"\\/:") != std::u16string::npos)
    return "is not a plain file name (it has \\, / or :)";
  if (name == u"." || name == u"..") return "is not a plain file name";
  if (name.back() == u'.' || name.back() == u' ') return "ends in a dot or a blank";
  return "is a reserved device name";
}

std::string CheckText(const uint8_t* bytes, size_t size) {
  TextChecker checker;
  checker.Feed(bytes, size);
  return checker.Problem();
}

void TextChecker::Feed(const uint8_t* bytes, size_t size) {
  // Scanning stops at the first bad byte; offset_ + i is its offset in the whole text across all
  // pieces.
  for (size_t i = 0; i < size && badByte_.empty(); ++i) {
    const uint8_t b = bytes[i];
    if (b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7E)) continue;
    badByte_ = "byte " + ByteText(b) + " at offset " + std::to_string(offset_ + i) +
               " is not plain text (a text holds tab, CR, LF and the characters 0x20 to 0x7E)";
  }
  // The magic may span pieces: the last bytes of the pieces before are kept.
  const std::string_view magic(reinterpret_cast<const char*>(kTextSignatureMagic), kMagicSize);
  const std::string_view piece(reinterpret_cast<const char*>(bytes), size);
  if (!holdsMagic_) {
    // The seam joins up to M - 1 bytes kept from earlier pieces with this piece's first M - 1
    // bytes (M being the magic's size), so a magic split across pieces is still found.
    const std::string seam = tail_ + std::string(piece.substr(0, kMagicSize - 1));
    holdsMagic_ = seam.find(magic) != std::string::npos || piece.find(magic) != std::string::npos;
  }
  tail_ += std::string(
      piece.substr(piece.size() > kMagicSize - 1 ? piece.size() - (kMagicSize - 1) : 0));
  // The tail keeps the last M - 1 bytes of all input so far; a piece shorter than that is appended
  // to the older bytes rather than replacing them.
  if (tail_.size() > kMagicSize - 1) tail_.erase(0, tail_.size() - (kMagicSize - 1));
  offset_ += size;
}

std::string TextChecker::Problem() const {
  // A bad byte is reported in preference to the magic.
  if (!badByte_.empty()) return badByte_;
  if (holdsMagic_)
    return "it already holds \"KVXSignA\" (a text signature block?); store it as it is instead";
  return {};
}

}  // namespace sfx::pack
