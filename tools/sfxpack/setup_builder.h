// Builds a complete setup file: the stub's executable image with the
// self-extract archive behind it, signed.
//
// Layout written, every offset absolute in the output:
//   1. the stub's image, ending with its own raw signature block (one signed
//      with the key is appended when the stub does not end with "KVXSignd");
//   2. the stored files back to back, each in the form it lands on disk:
//        kAsIs    the bytes as given;
//        kPackage a package of the file (its own method) and a raw
//                 signature block over the package;
//        kText    the text, CR LF, and a text signature block (upper-case
//                 hex) over it;
//   3. the main program's package and a raw signature block (the "CMDP"
//      stretch is both);
//   4. the directory package and a raw signature block: "MODE" "extract",
//      "SFXN", "CMDL", "CMDP", and one "LIST" with a "FILE" ("NAME",
//      "PTRL": offset, length, time) per stored file, in the given order;
//   5. the trailer: the directory's offset and "KVXsetupSelfExt2";
//   6. a raw signature block over everything in front of it, or, for the
//      text digest form, CR LF and a text digest block.
//
// Two builds from the same inputs, key and times are byte-identical: the
// signatures use deterministic nonces and the times come from the inputs
// (or sourceDateEpoch).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/package.h"
#include "sfxpack/pack_result.h"
#include "sfxpack/progress.h"
#include "sfxpack/rules.h"
#include "signature/sign.h"

namespace sfx::pack {

constexpr uint64_t kMaxSetupSize = 0xFFFFFFFFu;

struct StoredFile {
  enum class Form { kAsIs, kPackage, kText };

  std::u16string path;  // the input file
  std::u16string name;  // the name it lands under; empty: the file name of `path`
  Form form = Form::kPackage;
  PackMethod method = PackMethod::kZlib;  // kPackage only
  // kPackage only: store the file as it is instead when its package (with
  // header and block) would not be smaller than the file by the margin
  // PackingPays asks. The choice is the packer's output alone, so it is the same on
  // every build from the same inputs.
  bool asIsUnlessSmaller = false;
};

// Whether a package of `packedFormSize` bytes (header, packed bytes and
// signature block) pays for a file of `size` bytes: it must save at least
// 1% of the file. Less is not worth unpacking, and it keeps data that is
// packed already (which the packers grow or barely shrink) as it is.
bool PackingPays(uint64_t size, uint64_t packedFormSize);

// What a build takes: the inputs, how each is stored, the key and the
// choices of the layout.
struct BuildInputs {
  std::u16string stubPath;
  std::u16string mainProgramPath;
  PackMethod mainMethod = PackMethod::kZlib;
  std::vector<StoredFile> files;
  std::u16string sfxName;      // "SFXN"; every character at most U+00FF
  std::u16string commandLine;  // "CMDL"; likewise
  PackMethod directoryMethod = PackMethod::kZlib;
  // Signs the stub (when needed), the packages, the texts, the directory
  // and, unless textDigest, the whole file. Required; not owned.
  const DsaPrivateKey* key = nullptr;
  // Close the file with CR LF and a text digest block instead of a raw
  // signature block.
  bool textDigest = false;
  // Every stored file's time; otherwise each input's last-write time.
  std::optional<int64_t> sourceDateEpoch;
  // The raw outer block must be signed with a key of this build's key
  // table in slot 0, 1 or 2 (slot 3 is never tried for raw blocks, so such
  // a key is always refused). A key in no slot is refused unless this is
  // set; then the build succeeds with a warning that this build's stub
  // refuses the setup.
  bool allowForeignKey = false;
  // Threads that pack and sign stored files and the main program; 0: one
  // per core. The setup is the same byte for byte whatever the number.
  unsigned jobs = 0;
  // The largest setup that may be written: what the stub can read (its
  // file objects count in 32 bits). Tests lower it.
  uint64_t sizeLimit = kMaxSetupSize;
};

// Writes the setup built from `inputs` to `outputPath`, through a temporary
// file in the same folder that replaces the target only when complete: on
// any failure neither the target is touched nor a temporary file left.
// Every check that needs no output is made before the output is created.
// The inputs are streamed: memory stays about the same whatever their
// sizes (per thread a packer's working set and a few MiB; forms larger
// than that wait in temporary files beside the output, which are gone
// with the build).
// `progress`, when set, is called on the calling thread as the inputs are
// worked through, on every thread: bytes read, and the file worked on
// (the first of those being worked on, in the setup's order: the stub, the
// stored files, the main program).
// Returns ok, or kBadInput (a refused name, text, time, setup name or
// command line; the message names the input), kReadFailed, kWriteFailed,
// kTooLarge (an input, a package or the setup would reach 4 GiB; for the
// setup, checked as each part is written, the message names the part that
// passes the limit), kBadKey (no key, the key of slot 3, or a key the
// signing refuses), kForeignKey (a key in no slot, not allowed),
// kPackFailed or kOutOfMemory. Warnings tell of a foreign key that was
// allowed, of names that the stub writes itself, and of a main program
// that the stub may not have the memory to unpack.
// `landed`, when set, receives on success the form each stored file got,
// in the order of `inputs.files` (kAsIs for a file that asIsUnlessSmaller
// kept as it is).
PackResult BuildSetup(const BuildInputs& inputs, const std::u16string& outputPath,
                      const ProgressFn& progress = {},
                      std::vector<StoredFile::Form>* landed = nullptr);

}  // namespace sfx::pack
