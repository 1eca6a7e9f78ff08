// Reading setup files for the packaging tool: what a setup holds (list),
// whether the stub would accept it (verify), and its files (extract).
//
// ReadSetup reads a setup with the stub's own code, on one open file (the
// block search, the trailer, the directory's unpacking and parsing, with
// their result codes) but checks no signature, so that a setup can be
// listed whatever key signed it. VerifySetup adds the signature check, on
// the same open file, with this build's key table or one given at run time.
// ExtractSetup opens the setup with the stub's own reader (CSfxArchive), so
// it extracts exactly what this build's stub would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/package.h"
#include "archive/sfx_archive.h"
#include "common/stub_files.h"
#include "sfxpack/keys.h"
#include "sfxpack/pack_result.h"
#include "sfxpack/pe_image.h"
#include "sfxpack/progress.h"
#include "signature/key_table.h"
#include "signature/signature_block.h"

namespace sfx::pack {

// A package's header, as found at the start of a stretch.
struct PackageHeader {
  bool valid = false;  // a known magic and a whole header
  PackMethod method = PackMethod::kZlib;
  uint32_t unpackedSize = 0;
  uint32_t packedSize = 0;
};

struct SetupInfo {
  bool fileFound = false;  // the file exists and fileSize is its size
  uint64_t fileSize = 0;
  bool blockFound = false;
  SignatureKind kind = SignatureKind::RawSignature;
  uint32_t signedLength = 0;  // the block's offset
  // A trailer ("KVXsetupSelfExt2") stands where the stub looks for it, in
  // front of a raw signature or text digest block: the file is a setup.
  bool trailerFound = false;
  uint32_t trailerOffset = 0;  // valid from a found trailer on
  uint32_t directoryOffset = 0;
  uint32_t directoryLength = 0;  // the stretch up to the trailer
  PackageHeader directoryPackage;
  std::u16string sfxName;
  std::u16string commandLineTemplate;
  bool hasMainProgram = false;  // a "CMDP" with a nonzero length
  uint32_t mainProgramOffset = 0;
  uint32_t mainProgramLength = 0;
  PackageHeader mainProgramPackage;
  std::vector<SfxFileEntry> files;
};

// Reads the block, trailer and directory of the setup at `path` into
// `info` without checking the signature. Returns ok, or kReadFailed (the
// file cannot be read) or kRefused with the stub reader's code in `code`:
// 1006 (no block, a text signature block, no trailer, a directory that does
// not unpack), 87 (no "MODE" "extract"), kDirectoryBadCmdp, or 1006 for a
// bad "PTRL" in the last "FILE" chunk. `info` holds what was read up to the
// failure.
PackResult ReadSetup(const std::u16string& path, SetupInfo& info);

struct VerifyReport {
  // What the file was checked as: a setup; a single file that is no setup
  // but ends with a signature or digest block; or neither of them.
  // kUnknown: the file could not be read far enough to tell.
  enum class Subject { kSetup, kFile, kNeither, kUnknown };
  Subject what = Subject::kUnknown;
  SetupInfo info;
  int keySlot = -1;  // the slot whose key accepted a raw or text signature
  // The code signature and where the raw block stands beside it; filled
  // whenever the file could be read.
  CodeSignatureInfo codeSignature;
};

// The stub's check of its own file: a raw signature block that a key of
// slot 1, 0 or 2 accepts (the built-in table, or `keys` when given) or a
// text digest block that matches; then the trailer and the directory as
// the stub reads them, the main program's package, and the stored names,
// which the stub refuses unless plain. Returns ok when the stub would
// accept the setup; kRefused (message says why, code is the stub's),
// kReadFailed. `report` holds what was found, also on refusal. Warnings
// tell of stretches that lie outside the signed range and of a code
// signature that does not end the file (code-signing checks refuse it).
// A code signature that hides the raw block from the stub, or that was
// added behind it after the raw signature was made, is named in the
// refusal.
// `progress`, when set, is called as the setup is read for the check and
// for the main program's package (the item is the setup).
PackResult VerifySetup(const std::u16string& path, const KeyTable* keys, VerifyReport& report,
                       const ProgressFn& progress = {});

// verify's check of any file. A setup (a trailer in front of its block, or
// no block that a code signature would not explain) is checked as
// VerifySetup checks it. A file that is no setup but ends with a block is a
// single signed file: its block is checked against the keys (or its text
// digest against its content) exactly as the stub checks a signed file,
// raw signature blocks with slots 1, 0 and 2, text signature blocks with
// slots 1, 3, 0 and 2; a refusal carries the check's code
// (ERROR_SFX_SIGNATURE). A file with neither is refused as such (code
// 1006). `report.what` tells which; returns ok, kRefused or kReadFailed.
// `progress` as for VerifySetup.
PackResult VerifySetupOrFile(const std::u16string& path, const KeyTable* keys, VerifyReport& report,
                             const ProgressFn& progress = {});

// Gives back the inputs of the stored files extracted into `directory`: a
// package (a file ending with a raw signature block) is checked against
// its block and unpacked, a text loses the CR LF and text signature block
// the build added (the block is checked first); other files stay as they
// are. Each keeps its stored time. `keys` as for ExtractSetup. Returns ok,
// kRefused (a block that does not verify, a package that does not unpack),
// kReadFailed or kWriteFailed.
// `progress`, when set, is called as the files are read (each file with a
// block twice: checked, then unpacked), naming the file by its stored name;
// its total is UnpackWork(files).
PackResult UnpackStoredFiles(const std::u16string& directory,
                             const std::vector<SfxFileEntry>& files, const KeyTable* keys,
                             const ProgressFn& progress = {});

// The bytes UnpackStoredFiles reads for `files`: its progress's total.
uint64_t UnpackWork(const std::vector<SfxFileEntry>& files);

// Opens the setup with the stub's reader and writes the main program,
// unpacked, as `mainName` and every stored file, byte for byte with its
// time, into `directory`, which is created when missing. Runs nothing.
// Returns ok; kRefused (the stub would not open it, or a stored name is not
// plain); kWriteFailed.
// `keys`, when not null, replaces this build's key table in the check.
// `progress`, when set, is called as the setup is read: for the check (the
// item is the setup's file name), then for each file written (the item is
// `mainName` or the stored name).
PackResult ExtractSetup(const std::u16string& path, const std::u16string& directory,
                        const std::u16string& mainName = kSetupOvrName,
                        const KeyTable* keys = nullptr, const ProgressFn& progress = {});

// The header of the package at the start of `bytes`.
PackageHeader ReadPackageHeader(const uint8_t* bytes, size_t size);

}  // namespace sfx::pack
