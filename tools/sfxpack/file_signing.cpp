/*
 * Appends a signature block of the chosen kind to a file. Sign checks the key, the size and the
 * target, refuses a file that already carries a block, and reads the whole file into memory. It
 * appends CR LF for the kinds other than raw, builds the block with SignBuffer, and writes the
 * bytes and the block through an OutputFile that commits only at the end. SignFile runs Sign
 * through Guarded, using messages that name the path.
 */
#include "sfxpack/file_signing.h"

#include <new>
#include <vector>

#include "sfxpack/guarded.h"
#include "sfxpack/host.h"
#include "sfxpack/keys.h"
#include "sfxpack/output_file.h"
#include "sfxpack/rules.h"
#include "sfxpack/texts.h"

namespace sfx::pack {
namespace {

// Where the signed file of `path` goes: `path` itself unless `output` names
// another file or is "-" (the standard output). Refuses a folder.
PackResult SignTarget(const std::u16string& path, const host::FileStat& input,
                      const std::u16string& output, std::u16string& target) {
  target = path;
  if (output.empty()) return {};
  if (IsStandardOutput(output)) {
    target = output;
    return {};
  }
  host::FileStat stat;
  std::string why;
  // An output that cannot be stat'ed is taken to be a new file.
  if (!host::Stat(output, stat, why)) {
    target = output;
    return {};
  }
  if (stat.directory)
    return Failure(PackError::kWriteFailed, "cannot write " + Quoted(output) + ": it is a folder");
  // The same volume and file index means the output is the input under another name, so the input
  // path is kept; an index of 0 is never matched.
  const bool same = stat.index != 0 && stat.volume == input.volume && stat.index == input.index;
  if (!same) target = output;
  return {};
}

PackResult Sign(const std::u16string& path, SignatureKind kind, const DsaPrivateKey* key,
                const std::u16string& output, std::u16string* written) {
  if (kind != SignatureKind::TextDigest && key == nullptr) {
    return Failure(PackError::kBadKey, "a private key is needed for a signature block");
  }
  host::FileStat stat;
  std::string why;
  if (!host::Stat(path, stat, why)) return CannotRead(path, why);
  if (stat.directory) return CannotRead(path, "it is a folder");
  // Files of 0xFFFFFFFF bytes or more are refused before anything is read.
  if (stat.size >= 0xFFFFFFFFu) {
    return Failure(PackError::kTooLarge, "cannot sign " + Quoted(path) + ": it has 4 GiB or more");
  }
  std::u16string target;
  const PackResult targeted = SignTarget(path, stat, output, target);
  if (!targeted.ok()) return targeted;

  if (stat.size == 0 && kind == SignatureKind::RawSignature) {
    // A signed length of 0 stands for the whole file, block included, so
    // such a block could never verify.
    return Failure(PackError::kBadInput,
                   "cannot sign " + Quoted(path) +
                       ": it is empty, and a raw signature block needs bytes in front of it");
  }
  uint8_t value[kSignatureValueSize] = {};
  SignatureKind found = SignatureKind::RawSignature;
  uint32_t signedLength = 0;
  // A return of 0 means a block was found; found and signedLength then describe it in the message.
  if (FindSignatureBlock(path.c_str(), value, found, signedLength) == 0) {
    return Failure(PackError::kBadInput, "cannot sign " + Quoted(path) + ": it already carries a " +
                                             KindName(found) + " block (signed length " +
                                             std::to_string(signedLength) + ")");
  }

  std::vector<uint8_t> bytes(static_cast<size_t>(stat.size));
  host::File file;
  if (!file.OpenRead(path, why) ||
      (!bytes.empty() && !file.Read(bytes.data(), bytes.size(), why))) {
    return CannotRead(path, why);
  }
  file.Close();
  if (kind == SignatureKind::TextSignature) {
    const std::string problem = CheckText(bytes.data(), bytes.size());
    if (!problem.empty())
      return Failure(PackError::kBadInput, "cannot sign " + Quoted(path) + " as text: " + problem);
  }
  // The CR LF is part of both the signed bytes and the written file; raw signatures leave the
  // bytes unchanged.
  if (kind != SignatureKind::RawSignature) {
    bytes.push_back('\r');
    bytes.push_back('\n');
  }
  std::vector<uint8_t> block;
  const SignResult signing = SignBuffer(kind, key, bytes.data(), bytes.size(), block);
  // A size problem from the signer is reported as kTooLarge; any other failure goes through
  // SigningFailure.
  if (signing.status == SignStatus::TooLarge) {
    return Failure(PackError::kTooLarge, "cannot sign " + Quoted(path) + ": " + signing.message);
  }
  if (!signing.ok()) return SigningFailure(signing);

  OutputFile out;
  if (!out.Open(target, why) || !out.Write(bytes.data(), bytes.size(), why) ||
      !out.Write(block.data(), block.size(), why) || !out.Commit(why)) {
    // The failure is kTooLarge when the output went over its limit, and kWriteFailed otherwise.
    return Failure(out.overLimit() ? PackError::kTooLarge : PackError::kWriteFailed, why);
  }
  // written receives the target only after the commit has succeeded.
  if (written != nullptr) *written = target;
  return {};
}

}  // namespace

PackResult SignFile(const std::u16string& path, SignatureKind kind, const DsaPrivateKey* key,
                    const std::u16string& output, std::u16string* written) {
  return Guarded("to sign " + Quoted(path), "cannot sign " + Quoted(path), PackError::kWriteFailed,
                 [&] { return Sign(path, kind, key, output, written); });
}

}  // namespace sfx::pack
