// Setups that carry both signatures: the stub's raw signature and a code
// signature (an attribute certificate table with a PKCS#7 signature, as
// code-signing tools for Windows programs write it).
//
// The two cover each other, so the order is fixed:
//   1. the setup's PE header gets its final certificate-table entry (offset
//      and size of the table still to come) and a checksum of 0; Windows
//      does not check the checksum of programs, and no right value exists,
//      since the checksum would cover the raw block that covers it;
//   2. the raw signature block is made over everything in front of it,
//      header included;
//   3. zero bytes align the table to 8 bytes (the stub steps back over at
//      most 7);
//   4. the code signature, whose image hash leaves out the checksum, the
//      entry and the table but covers the raw block and the zero bytes, is
//      made by an outside signer over exactly those bytes, and its table is
//      appended without changing any byte in front of it.
// The table's size is part of the raw-signed header but known only once the
// signer has signed, so the signer runs once to learn it and once more with
// it in place (once, when a right size is given up front); a signer whose
// signatures change size between runs (a timestamp, say) gets a third run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sfxpack/pack_result.h"
#include "sfxpack/setup_reader.h"
#include "signature/sign.h"

namespace sfx::pack {

// Code-signs the program at `unsignedPath` (a setup with its raw block and
// alignment, and no certificate table) and leaves the result at
// `signedPath`, which does not exist before: either the same program with a
// certificate table appended (what code-signing tools write; the checksum
// and the certificate-table entry may change, nothing else), or the PKCS#7
// signature alone in DER (what a token or signing service hands back for
// the content or digest it was given). Returns ok or a failure naming the
// signer's problem.
using CodeSigner =
    std::function<PackResult(const std::u16string& unsignedPath, const std::u16string& signedPath)>;

struct CodeSignInputs {
  std::u16string setupPath;   // a setup closed by a raw signature block
  std::u16string outputPath;  // empty: replace setupPath
  // Re-signs the raw block; must be the key that signed it. Not owned.
  const DsaPrivateKey* key = nullptr;
  bool allowForeignKey = false;  // as for BuildInputs
  CodeSigner signer;
  // The table size the signer's signature will have, when known (from an
  // earlier run): the signer then runs once. 0: learn it.
  uint32_t tableSize = 0;
};

struct CodeSignReport {
  uint32_t tableOffset = 0;
  uint32_t tableSize = 0;
  uint32_t padding = 0;  // zero bytes between the raw block and the table
  int signerRuns = 0;
};

// Code-signs the setup of `inputs` as above, through temporary files beside
// the output; the output appears (or the setup is replaced) only when the
// result passes the stub's check with the key. A setup that already carries
// a code signature behind its raw block is signed anew; one whose stub was
// code-signed before the build is refused. Returns ok; kRefused (the setup
// does not verify with the key, ends with a text digest block, or is no PE
// program the stub can read); kBadKey, kForeignKey; kSignerFailed (the
// signer failed or wrote something else than described above);
// kReadFailed, kWriteFailed, kTooLarge, kOutOfMemory.
PackResult CodeSignSetup(const CodeSignInputs& inputs, CodeSignReport& report);

// A signer that runs `command` through the system's command interpreter
// with SFXPACK_UNSIGNED and SFXPACK_SIGNED naming the two files; it must
// exit with 0.
CodeSigner ShellCodeSigner(const std::u16string& command);

}  // namespace sfx::pack
