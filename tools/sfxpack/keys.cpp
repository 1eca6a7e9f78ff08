/*
 * Loads the packaging tool's DSA keys from PEM files and derives comparable identities from public
 * keys. LoadPrivateKey reads the file with ReadKeyFile. Only when the PEM is encrypted does it
 * fetch a pass phrase through GetPassphrase, from a file, an environment variable or the terminal
 * in that order, into a Passphrase whose buffer is wiped when it goes; the PEM text is wiped on
 * every exit after reading. ReadPublicKeyTable fills the fixed slots of a KeyTable. KeyFingerprint
 * rebuilds a DER SubjectPublicKeyInfo from a slot's fixed-width fields with Der, DerInteger and
 * Concat and hashes it, and DemoKeySlot matches that hash against a built-in list. Failures go
 * through KeyFileFailure, so they share the "cannot read key file" prefix.
 */
#include "sfxpack/keys.h"

#include <cryptopp/misc.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/u16.h"
#include "sfxpack/host.h"
#include "sfxpack/texts.h"
#include "signature/pem_keys.h"

namespace sfx::pack {
namespace {

// Checked against Stat's size before any buffer is allocated, so an oversized file is refused as
// kBadKey without being read.
constexpr uint64_t kMaxPemSize = 64 * 1024;

// The fingerprints of keys/demo/slot0..3-public.pem (KeyFingerprint's form;
// the tests compare them with the files).
const char* const kDemoFingerprints[kKeySlotCount] = {
    "SHA256:096e24c03a6bf9e3cd81ebbf89cfd2ef1283d59b8402d12ca1904d428240a69d",
    "SHA256:a21c36e4fb5e1734a1f3bcdf5c30f3ae6921d702eea51ea42dc1b8bbc04cfa54",
    "SHA256:295c104f47a46bb1fff521d5d9ae5c376b439e38b28dd4778dd34430def677b9",
    "SHA256:e762c442e99c6ed530a954493e7f7d9a012bb775dcaed456a4d026936b8525c0",
};

// DER: a tag, a definite length and the contents.
std::vector<uint8_t> Der(uint8_t tag, const std::vector<uint8_t>& contents) {
  // The length takes one of three forms. Below 0x80 it is one byte (0x45 gives 45). Up to 0xFF it
  // is 0x81 and one byte (0xC8 gives 81 C8). Otherwise it is 0x82 and two bytes, so contents are
  // assumed shorter than 65536 bytes.
  std::vector<uint8_t> out = {tag};
  const size_t length = contents.size();
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
  } else if (length < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(length)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

// A non-negative INTEGER from big-endian bytes: leading zeros dropped, one
// zero put back when the top bit is set.
std::vector<uint8_t> DerInteger(const uint8_t* bytes, size_t size) {
  // Keeps at least one byte, so `size` must be at least 1. Input 00 00 9F gives start 2, and the
  // top bit puts a zero back: 02 02 00 9F. All-zero input 00 00 gives 02 01 00.
  size_t start = 0;
  while (start + 1 < size && bytes[start] == 0) ++start;
  std::vector<uint8_t> value;
  if ((bytes[start] & 0x80) != 0) value.push_back(0);
  value.insert(value.end(), bytes + start, bytes + size);
  return Der(0x02, value);
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Copies big-endian `value` right-aligned into a field of `size` bytes.
bool FillField(const std::vector<uint8_t>& value, uint8_t* field, size_t size) {
  // Leading zeros are dropped first, so a longer value fails only if its significant bytes do not
  // fit. Value 00 12 34 in a 4-byte field gives 00 00 12 34; an empty value gives all zeros.
  size_t start = 0;
  while (start < value.size() && value[start] == 0) ++start;
  const size_t length = value.size() - start;
  if (length > size) return false;
  std::memset(field, 0, size - length);
  std::memcpy(field + size - length, value.data() + start, length);
  return true;
}

PackResult KeyFileFailure(PackError error, const std::u16string& path, const std::string& why,
                          Result code = kSuccess) {
  return Failure(error, "cannot read key file " + Quoted(path) + ": " + why, code);
}

// The result of parsing the PEM text of the key file at `path`.
PackResult ParsedKey(const std::u16string& path, const SignResult& parsed) {
  // Success gives an empty (ok) result. OutOfMemory keeps its own error and anything else becomes
  // kBadKey, with the parser's code carried along.
  if (parsed.ok()) return {};
  const PackError error =
      parsed.status == SignStatus::OutOfMemory ? PackError::kOutOfMemory : PackError::kBadKey;
  return KeyFileFailure(error, path, parsed.message, parsed.code);
}

// Reads the key file at `path` into `pem`. A folder is refused by name when
// `refuseFolder` is set; otherwise reading it fails with the system's text.
PackResult ReadKeyFile(const std::u16string& path, bool refuseFolder, std::string& pem) {
  host::File file;
  host::FileStat stat;
  std::string why;
  // A failing Stat or open both give kReadFailed with the system's text. For a folder that gets
  // past them, the folder check comes only after the open.
  if (!host::Stat(path, stat, why) || !file.OpenRead(path, why)) {
    return KeyFileFailure(PackError::kReadFailed, path, why);
  }
  if (refuseFolder && stat.directory)
    return KeyFileFailure(PackError::kReadFailed, path, "it is a folder");
  if (stat.size > kMaxPemSize)
    return KeyFileFailure(PackError::kBadKey, path, "too large for a PEM key");
  // The buffer is sized to Stat's size and the read must fill it. An empty file skips the read and
  // reaches the parser as empty text.
  pem.assign(static_cast<size_t>(stat.size), '\0');
  if (!pem.empty() && !file.Read(pem.data(), pem.size(), why)) {
    return KeyFileFailure(PackError::kReadFailed, path, why);
  }
  return {};
}

// A pass phrase in memory. Its room is taken once, so that no copy is left
// behind by a reallocation, and wiped when it goes.
class Passphrase {
 public:
  // Room for the longest phrase is reserved up front, so assigning one no longer than
  // kMostSecretSize never reallocates. The destructor wipes the whole capacity, slack past the
  // phrase included.
  Passphrase() { text_.reserve(host::kMostSecretSize + 1); }
  ~Passphrase() {
    text_.resize(text_.capacity());
    CryptoPP::SecureWipeBuffer(&text_[0], text_.size());
  }
  Passphrase(const Passphrase&) = delete;
  Passphrase& operator=(const Passphrase&) = delete;

  std::string& text() { return text_; }

 private:
  std::string text_;
};

// The first line of the pass phrase file at `file`, without its line end.
// Only as much is read as the longest phrase and its line end take, so a
// pipe (a shell's process substitution, a secret store's output) works as
// well as a file.
PackResult ReadPassphraseFile(const std::u16string& keyPath, const std::u16string& file,
                              Passphrase& phrase) {
  const auto unreadable = [&](const std::string& why) {
    return KeyFileFailure(PackError::kReadFailed, keyPath,
                          "cannot read the pass phrase file " + Quoted(file) + ": " + why);
  };
  host::File in;
  host::FileStat stat;
  std::string why;
  if (!host::Stat(file, stat, why)) return unreadable(why);
  if (stat.directory) return unreadable("it is a folder");
  if (!in.OpenRead(file, why)) return unreadable(why);
  // Holds the longest phrase plus CR LF. With kMostSecretSize N, a line of N bytes and "\r\n"
  // fills N+2 bytes; the newline found at N+1 and the CR dropped give end N, which is accepted.
  // N+2 bytes with no newline fill the buffer, so the line is not whole and is refused.
  char head[host::kMostSecretSize + 2];
  size_t got = 0;
  const bool read = in.ReadUpTo(head, sizeof head, got, why);
  // A failed read leaves the view empty, so nothing is assigned and only the wipe runs before the
  // error is returned.
  const std::string_view text(head, read ? got : 0);
  size_t end = text.find('\n');
  const bool whole = end != std::string_view::npos || got < sizeof head;
  if (end == std::string_view::npos) end = text.size();
  if (end != 0 && text[end - 1] == '\r') --end;
  // The phrase is taken only when every check passes. `head` is wiped on all paths before any
  // result is returned.
  if (read && whole && end <= host::kMostSecretSize) phrase.text().assign(head, end);
  CryptoPP::SecureWipeBuffer(head, sizeof head);
  if (!read) return unreadable(why);
  if (!whole || end > host::kMostSecretSize) {
    return KeyFileFailure(PackError::kBadKey, keyPath,
                          "the first line of the pass phrase file " + Quoted(file) +
                              " is longer than " + std::to_string(host::kMostSecretSize) +
                              " bytes");
  }
  // An empty first line is refused rather than used as an empty pass phrase.
  if (end == 0) {
    return KeyFileFailure(PackError::kBadKey, keyPath,
                          "the pass phrase file " + Quoted(file) + " starts with an empty line");
  }
  return {};
}

// The pass phrase for the encrypted key at `keyPath`, from the first source
// that `source` gives.
PackResult GetPassphrase(const std::u16string& keyPath, const PassphraseSource& source,
                         Passphrase& phrase) {
  // A file wins even when a variable is also named; the terminal is asked only when neither is
  // given.
  if (!source.file.empty()) return ReadPassphraseFile(keyPath, source.file, phrase);
  if (!source.environment.empty()) {
    const std::string name = ToUtf8(source.environment);
    std::string value;
    if (!host::GetEnvironmentText(name, value)) {
      return KeyFileFailure(PackError::kReadFailed, keyPath,
                            "the environment variable " + name +
                                " (--passphrase-env) that should hold its pass phrase is not set");
    }
    // The phrase is copied only if it fits. The variable's copy is wiped before any of the returns
    // below, whether it was too long or not.
    const bool fits = value.size() <= host::kMostSecretSize;
    if (fits) phrase.text().assign(value);
    const bool empty = value.empty();
    CryptoPP::SecureWipeBuffer(&value[0], value.size());
    if (empty) {
      return KeyFileFailure(PackError::kBadKey, keyPath,
                            "the environment variable " + name + " (--passphrase-env) is empty");
    }
    if (!fits) {
      return KeyFileFailure(PackError::kBadKey, keyPath,
                            "the environment variable " + name + " is longer than " +
                                std::to_string(host::kMostSecretSize) + " bytes");
    }
    return {};
  }
  // Built once and returned both when prompting is not allowed and when there is no console to
  // prompt on.
  const PackResult none = KeyFileFailure(
      PackError::kBadKey, keyPath,
      "the key is encrypted; give its pass phrase with --passphrase-file or --passphrase-env");
  if (!source.terminal) return none;
  std::string why;
  // AskTerminal writes straight into the Passphrase's reserved buffer, so the phrase never lands
  // in a temporary string here.
  switch (host::AskTerminal("Pass phrase for " + Quoted(keyPath) + ": ", phrase.text(), why)) {
    case host::TerminalAnswer::kRead:
      return {};
    case host::TerminalAnswer::kNoTerminal:
      return none;
    case host::TerminalAnswer::kFailed:
      break;
  }
  return KeyFileFailure(PackError::kReadFailed, keyPath,
                        "cannot read its pass phrase from the terminal: " + why);
}

}  // namespace

PackResult LoadPrivateKey(const std::u16string& path, DsaPrivateKey& key,
                          const PassphraseSource& passphrase) {
  std::string pem;
  const PackResult read = ReadKeyFile(path, true, pem);
  if (!read.ok()) return read;
  SignResult parsed;
  // An unencrypted key never triggers a pass phrase lookup, so a terminal prompt cannot appear for
  // it.
  if (!IsEncryptedPrivateKey(pem)) {
    parsed = ParseDsaPrivateKey(pem, key);
  } else {
    Passphrase phrase;
    const PackResult got = GetPassphrase(path, passphrase, phrase);
    if (!got.ok()) {
      // Wiped here as well, because this early return skips the wipe below.
      CryptoPP::SecureWipeBuffer(&pem[0], pem.size());
      return got;
    }
    parsed = ParseDsaPrivateKey(pem, phrase.text(), key);
  }
  CryptoPP::SecureWipeBuffer(&pem[0], pem.size());
  return ParsedKey(path, parsed);
}

PackResult ReadPublicKeyTable(const std::vector<std::u16string>& paths, KeyTable& keys) {
  // Zeroed first, so skipped slots and slots past the given paths stay all zero, which
  // KeyFingerprint reports as "empty". On an error, slots filled so far are left as they are.
  std::memset(keys, 0, sizeof(KeyTable));
  if (paths.size() > kKeySlotCount) {
    return Failure(PackError::kBadInput, "a key table has four slots; " +
                                             std::to_string(paths.size()) + " keys were given");
  }
  // Slot numbers follow the paths' positions; an empty path leaves its slot zero and moves on.
  for (size_t slot = 0; slot < paths.size(); ++slot) {
    if (paths[slot].empty()) continue;
    std::string pem;
    const PackResult read = ReadKeyFile(paths[slot], false, pem);
    if (!read.ok()) return read;
    const PackResult parsed = ParsedKey(paths[slot], ParseDsaPublicKey(pem, keys[slot]));
    if (!parsed.ok()) return parsed;
  }
  return {};
}

PackResult SigningFailure(const SignResult& signing) {
  // Any status not named here, including an unknown one, is reported as kBadKey.
  PackError error = PackError::kBadKey;
  if (signing.status == SignStatus::TooLarge) error = PackError::kTooLarge;
  if (signing.status == SignStatus::OutOfMemory) error = PackError::kOutOfMemory;
  if (signing.status == SignStatus::SignerFailed) error = PackError::kSignerFailed;
  return Failure(error, "cannot sign: " + signing.message, signing.code);
}

bool PublicHalf(const DsaPrivateKey& key, DsaPublicKey& publicKey) {
  // Stops at the first field that does not fit, so `publicKey` may be left partly filled when this
  // returns false.
  return FillField(key.p, publicKey.p, kDsaPrimeSize) &&
         FillField(key.q, publicKey.q, kDsaOrderSize) &&
         FillField(key.g, publicKey.g, kDsaPrimeSize) &&
         FillField(key.y, publicKey.y, kDsaPrimeSize);
}

std::string KeyFingerprint(const DsaPublicKey& key) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&key);
  if (std::all_of(bytes, bytes + sizeof key, [](uint8_t b) { return b == 0; })) return "empty";
  // SubjectPublicKeyInfo: the DSA algorithm (1.2.840.10040.4.1) with p, q
  // and g, and y in a BIT STRING.
  const std::vector<uint8_t> dsaOid = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
  // DerInteger strips the zero padding that the fixed-width fields carry, giving the minimal
  // integers that the standard DER encoding requires.
  const std::vector<uint8_t> parameters =
      Der(0x30, Concat({DerInteger(key.p, kDsaPrimeSize), DerInteger(key.q, kDsaOrderSize),
                        DerInteger(key.g, kDsaPrimeSize)}));
  const std::vector<uint8_t> algorithm = Der(0x30, Concat({dsaOid, parameters}));
  const std::vector<uint8_t> y = DerInteger(key.y, kDsaPrimeSize);
  // A BIT STRING's first content byte counts the unused bits in its last byte, zero here.
  std::vector<uint8_t> bits = {0};
  bits.insert(bits.end(), y.begin(), y.end());
  const std::vector<uint8_t> info = Der(0x30, Concat({algorithm, Der(0x03, bits)}));

  uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
  CryptoPP::SHA256().CalculateDigest(digest, info.data(), info.size());
  // Two lower-case hex digits per byte, high nibble first: 64 digits after the prefix.
  static const char kHex[] = "0123456789abcdef";
  std::string text = "SHA256:";
  for (uint8_t b : digest) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

int DemoKeySlot(const DsaPublicKey& key) {
  const std::string fingerprint = KeyFingerprint(key);
  // An empty slot's "empty" fingerprint matches no entry, so it gives -1 too.
  for (uint32_t slot = 0; slot < kKeySlotCount; ++slot) {
    if (fingerprint == kDemoFingerprints[slot]) return static_cast<int>(slot);
  }
  return -1;
}

bool ImageHoldsKey(const uint8_t* image, size_t size, const DsaPublicKey& key) {
  // Searches for the struct's raw bytes anywhere in the image. A size of 0 finds nothing and gives
  // false.
  const uint8_t* pattern = reinterpret_cast<const uint8_t*>(&key);
  return std::search(image, image + size, pattern, pattern + sizeof key) != image + size;
}

}  // namespace sfx::pack
