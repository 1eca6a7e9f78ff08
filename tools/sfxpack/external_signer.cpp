/*
 * Turns a public key and an outside command into a DsaPrivateKey whose signer callback runs that
 * command once per digest. MakeExternalKey reads the public key, copies p, q, g and y into the
 * key, and captures a shared SignerState in the callback. For each digest, RunSigner holds the
 * state's mutex, writes the digest to a temporary file and runs the command with variables that
 * name the files. It then reads the answer through ReadAnswer, converts it with
 * ParseSignerSignature and verifies it against the public key before handing it back.
 */
#include "sfxpack/external_signer.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "common/u16.h"
#include "sfxpack/host.h"
#include "sfxpack/keys.h"
#include "sfxpack/output_file.h"
#include "sfxpack/texts.h"
#include "signature/verify.h"

namespace sfx::pack {
namespace {

// The most a signer's answer may hold: a DER signature of two 160-bit
// values has at most 48 bytes; anything much longer is not one.
constexpr size_t kMostAnswerSize = 4096;

// Drops leading zero bytes, so all zeros or a size of 0 gives an empty vector; for example 00 00
// 7F 01 gives 7F 01.
std::vector<uint8_t> WithoutLeadingZeros(const uint8_t* bytes, size_t size) {
  size_t start = 0;
  while (start < size && bytes[start] == 0) ++start;
  return std::vector<uint8_t>(bytes + start, bytes + size);
}

// Writes two lower-case digits per byte, high nibble first: 0xA5 gives "a5", and a 16-byte digest
// gives 32 characters.
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

SignResult SignerFailed(const std::string& why) {
  return SignResult::Failed(SignStatus::SignerFailed, "the key signer " + why);
}

// One DER INTEGER at `at`, positive, into the 20 bytes at `out`; `at`
// moves behind it.
bool ParseDerValue(const std::string& der, size_t& at, uint8_t* out) {
  // Needs the INTEGER tag 0x02 and a one-byte length, and the check comes before either byte is
  // read.
  if (at + 2 > der.size() || static_cast<uint8_t>(der[at]) != 0x02) return false;
  const size_t length = static_cast<uint8_t>(der[at + 1]);
  at += 2;
  // A zero length is refused, which also keeps value[0] inside the string.
  if (length == 0 || length > der.size() - at) return false;
  const auto* value = reinterpret_cast<const uint8_t*>(der.data() + at);
  at += length;
  if (value[0] & 0x80) return false;  // negative
  // Dropping leading zeros lets a 21-byte value with a sign-padding zero fit, and needless extra
  // zeros are tolerated too.
  const std::vector<uint8_t> digits = WithoutLeadingZeros(value, length);
  if (digits.size() > kSignatureHalfSize) return false;
  std::memset(out, 0, kSignatureHalfSize);
  // The value is right-aligned and zero-filled: a 19-byte value lands in out[1..19] with out[0]
  // set to 0.
  std::memcpy(out + kSignatureHalfSize - digits.size(), digits.data(), digits.size());
  return true;
}

bool ParseDer(const std::string& der, uint8_t signature[kSignatureValueSize]) {
  // Short-form lengths only: the sequence of two values of at most 21
  // bytes stays below 128.
  if (der.size() < 2 || static_cast<uint8_t>(der[0]) != 0x30 ||
      static_cast<uint8_t>(der[1]) != der.size() - 2) {
    return false;
  }
  // r fills the first kSignatureHalfSize bytes and s the rest; any byte after s makes the parse
  // fail.
  size_t at = 2;
  return ParseDerValue(der, at, signature) &&
         ParseDerValue(der, at, signature + kSignatureHalfSize) && at == der.size();
}

// What every run of the signer shares; the runs take turns (the files
// have one name, and a token serves one request at a time).
struct SignerState {
  // output decides where the temporary files go; slot stays empty when the key is in no slot of
  // the table.
  std::u16string command, publicKeyPath, output;
  DsaPublicKey publicKey;
  std::string fingerprint, slot;
  // Held for a whole run, so concurrent signers never share the fixed temporary file names.
  std::mutex turn;
};

// Stops at the first failing step, leaving that step's reason in why.
bool WriteDigestFile(const std::u16string& path, const uint8_t* digest, uint32_t length,
                     std::string& why) {
  host::File file;
  return file.CreateNew(path, why) && file.Write(digest, length, why) && file.Close(why);
}

// The signer's answer in `answer`, or a failure saying what is wrong.
SignResult ReadAnswer(const std::u16string& path, std::string& answer) {
  host::FileStat stat;
  std::string why;
  if (!host::Stat(path, stat, why))
    return SignerFailed("wrote no signature to $SFXPACK_SIGNATURE (" + why + ")");
  if (stat.directory) return SignerFailed("left a folder at $SFXPACK_SIGNATURE");
  if (stat.size == 0) return SignerFailed("wrote an empty signature");
  // The size is checked before anything is allocated, so an oversized file is never read into
  // memory.
  if (stat.size > kMostAnswerSize) {
    return SignerFailed("wrote " + std::to_string(stat.size) +
                        " bytes, too many for a DSA signature");
  }
  answer.assign(static_cast<size_t>(stat.size), '\0');
  host::File file;
  if (!file.OpenRead(path, why) || !file.Read(&answer[0], answer.size(), why))
    return SignerFailed("wrote a signature that cannot be read: " + why);
  return {};
}

SignResult RunSigner(SignerState& state, const uint8_t* digest, uint32_t digestLength,
                     uint8_t signature[kSignatureValueSize]) {
  std::lock_guard<std::mutex> lock(state.turn);
  // Removed before each run and after it, also when it fails.
  TemporaryFile digestFile(state.output, "-signer.digest");
  TemporaryFile signatureFile(state.output, "-signer.sig");
  std::string why;
  if (!WriteDigestFile(digestFile.path(), digest, digestLength, why)) {
    return SignResult::Failed(SignStatus::SignerFailed,
                              "cannot write the digest for the key signer: " + why);
  }
  int exitCode = 0;
  const std::vector<host::EnvironmentVariable> environment = {
      {"SFXPACK_DIGEST", digestFile.path()},
      {"SFXPACK_DIGEST_HEX", FromUtf8(Hex(digest, digestLength))},
      {"SFXPACK_SIGNATURE", signatureFile.path()},
      {"SFXPACK_PUBLIC_KEY", state.publicKeyPath},
      {"SFXPACK_KEY_FINGERPRINT", FromUtf8(state.fingerprint)},
      {"SFXPACK_KEY_SLOT", FromUtf8(state.slot)},
  };
  if (!host::RunShellCommand(state.command, environment, exitCode, why))
    return SignResult::Failed(SignStatus::SignerFailed, "cannot run the key signer: " + why);
  // A non-zero exit fails even when the command did write a signature file.
  if (exitCode != 0) return SignerFailed("exited with " + std::to_string(exitCode));
  std::string answer;
  const SignResult read = ReadAnswer(signatureFile.path(), answer);
  if (!read.ok()) return read;
  if (!ParseSignerSignature(answer, signature)) {
    return SignerFailed("wrote " + std::to_string(answer.size()) +
                        " bytes that are neither a DER DSA signature nor 40 bytes of r and s");
  }
  // Only a signature that verifies for this digest with the public key is returned, so a wrong key
  // or digest never reaches a block.
  if (VerifyDsaSignature(digest, digestLength, signature, state.publicKey) != kSuccess) {
    return SignerFailed("signed with another key than " + Quoted(state.publicKeyPath) + " (" +
                        state.fingerprint +
                        "), or signed another digest: its signature does "
                        "not verify");
  }
  return {};
}

}  // namespace

// DER is tried first; input that is not valid DER but has exactly 40 bytes is taken as raw r then
// s.
bool ParseSignerSignature(const std::string& bytes, uint8_t signature[kSignatureValueSize]) {
  if (ParseDer(bytes, signature)) return true;
  if (bytes.size() != kSignatureValueSize) return false;
  std::memcpy(signature, bytes.data(), kSignatureValueSize);
  return true;
}

PackResult MakeExternalKey(const std::u16string& command, const std::u16string& publicKeyPath,
                           const std::u16string& output, DsaPrivateKey& key) {
  KeyTable table;
  const PackResult read = ReadPublicKeyTable({publicKeyPath}, table);
  if (!read.ok()) return read;
  auto state = std::make_shared<SignerState>();
  state->command = command;
  state->publicKeyPath = publicKeyPath;
  state->output = output;
  // Only the first entry of the table read from the one file is used.
  state->publicKey = table[0];
  state->fingerprint = KeyFingerprint(table[0]);
  // Resetting the key leaves x empty, since the command holds the private part.
  key = DsaPrivateKey();
  // The table's fixed-width fields are stripped of leading zeros to form the key's numbers.
  key.p = WithoutLeadingZeros(table[0].p, sizeof table[0].p);
  key.q = WithoutLeadingZeros(table[0].q, sizeof table[0].q);
  key.g = WithoutLeadingZeros(table[0].g, sizeof table[0].g);
  key.y = WithoutLeadingZeros(table[0].y, sizeof table[0].y);
  // A negative result leaves state->slot empty, so SFXPACK_KEY_SLOT is passed as an empty value.
  const int slot = FindKeySlot(key);
  if (slot >= 0) state->slot = std::to_string(slot);
  // The lambda keeps the shared state alive for as long as any copy of the key's signer exists.
  key.signer = [state](const uint8_t* digest, uint32_t digestLength,
                       uint8_t signature[kSignatureValueSize]) {
    return RunSigner(*state, digest, digestLength, signature);
  };
  return {};
}

}  // namespace sfx::pack
