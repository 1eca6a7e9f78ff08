#include "sfxpack/keys.h"

#include <algorithm>
#include <cstring>

#include "sfxpack/host.h"
#include "sfxpack/texts.h"
#include "signature/pem_keys.h"

namespace sfx::pack {
namespace {

constexpr uint64_t kMaxPemSize = 64 * 1024;

PackResult KeyFileFailure(PackError error, const std::u16string& path, const std::string& why,
                          Result code = kSuccess) {
  return Failure(error, "cannot read key file " + Quoted(path) + ": " + why, code);
}

// The result of parsing the PEM text of the key file at `path`.
PackResult ParsedKey(const std::u16string& path, const SignResult& parsed) {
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
  if (!host::Stat(path, stat, why) || !file.OpenRead(path, why)) {
    return KeyFileFailure(PackError::kReadFailed, path, why);
  }
  if (refuseFolder && stat.directory)
    return KeyFileFailure(PackError::kReadFailed, path, "it is a folder");
  if (stat.size > kMaxPemSize)
    return KeyFileFailure(PackError::kBadKey, path, "too large for a PEM key");
  pem.assign(static_cast<size_t>(stat.size), '\0');
  if (!pem.empty() && !file.Read(pem.data(), pem.size(), why)) {
    return KeyFileFailure(PackError::kReadFailed, path, why);
  }
  return {};
}

}  // namespace

PackResult LoadPrivateKey(const std::u16string& path, DsaPrivateKey& key) {
  std::string pem;
  const PackResult read = ReadKeyFile(path, true, pem);
  if (!read.ok()) return read;
  const SignResult parsed = ParseDsaPrivateKey(pem, key);
  std::fill(pem.begin(), pem.end(), '\0');
  return ParsedKey(path, parsed);
}

PackResult ReadPublicKeyTable(const std::vector<std::u16string>& paths, KeyTable& keys) {
  std::memset(keys, 0, sizeof(KeyTable));
  if (paths.size() > kKeySlotCount) {
    return Failure(PackError::kBadInput, "a key table has four slots; " +
                                             std::to_string(paths.size()) + " keys were given");
  }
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
  PackError error = PackError::kBadKey;
  if (signing.status == SignStatus::TooLarge) error = PackError::kTooLarge;
  if (signing.status == SignStatus::OutOfMemory) error = PackError::kOutOfMemory;
  return Failure(error, "cannot sign: " + signing.message, signing.code);
}

}  // namespace sfx::pack
