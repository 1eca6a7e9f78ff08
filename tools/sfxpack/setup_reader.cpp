#include "sfxpack/setup_reader.h"

#include <cstring>
#include <memory>
#include <new>

#include "archive/sfx_format.h"
#include "archive/sfx_trailer.h"
#include "common/little_endian.h"
#include "common/u16.h"
#include "sfxpack/code_signing.h"
#include "sfxpack/host.h"
#include "sfxpack/output_file.h"
#include "sfxpack/setup_builder.h"
#include "sfxpack/texts.h"
#include "signature/verify.h"

namespace sfx::pack {
namespace {

PackResult Refused(const std::u16string& path, const std::string& why, Result code) {
  return Failure(PackError::kRefused, Quoted(path) + " is refused: " + why, code);
}

// The directory as the stub's own parser reads it.
PackResult ParseSetupDirectory(const std::u16string& path, uint8_t* data, uint32_t size,
                               SetupInfo& info) {
  SfxDirectory parsed;
  CMFile view;
  uint8_t empty = 0;
  view.Attach(data != nullptr ? data : &empty, size);
  const Result result = ParseDirectory(view, parsed);
  info.sfxName = parsed.sfxName;
  info.commandLineTemplate = parsed.commandLineTemplate;
  info.hasMainProgram = parsed.mainProgramLength != 0;
  info.mainProgramOffset = parsed.mainProgramOffset;
  info.mainProgramLength = parsed.mainProgramLength;
  info.files = parsed.files;
  switch (result) {
    case 0:
      return {};
    case kDirectoryBadCmdp:
      return Refused(path, "its directory's \"CMDP\" chunk is not 8 bytes long", result);
    case kErrorInvalidParameter:
      return Refused(path, "its directory has no \"MODE\" chunk that says \"extract\"", result);
    case kErrorFileInvalid:
      return Refused(path, "the last stored file's \"PTRL\" chunk is not 12 bytes long", result);
    default:
      return Refused(path, "its directory cannot be read (error " + CodeText(result) + ")", result);
  }
}

// Memory for a stretch that the file names ran out: the same failure as
// any other allocation of the operation, which Guarded reports.
[[noreturn]] void NoMemory() { throw std::bad_alloc(); }

// The header of the package at the start of the `length` bytes at `offset`
// of `file`; what lies past the end of the file reads as zeros.
PackageHeader HeaderAt(CGenFile& file, uint32_t offset, uint32_t length) {
  const uint32_t count = length < kPackageHeaderSize ? length : kPackageHeaderSize;
  file.Seek(static_cast<int32_t>(offset), kSeekFromStart);
  const BlockGuard head(file, file.GetBlock(count));
  if (!head) return PackageHeader{};
  return ReadPackageHeader(head.get(), count);
}

std::u16string JoinHostPath(const std::u16string& directory, const std::u16string& name) {
  if (directory.empty()) return name;
  if (host::IsPathSeparator(directory.back())) return directory + name;
  return directory + host::PathSeparator() + name;
}

}  // namespace

PackageHeader ReadPackageHeader(const uint8_t* bytes, size_t size) {
  PackageHeader header;
  if (size < kPackageHeaderSize) return header;
  if (std::memcmp(bytes, kPackageMagicZlib, kPackageMagicSize) == 0) {
    header.method = PackMethod::kZlib;
  } else if (std::memcmp(bytes, kPackageMagicLzma, kPackageMagicSize) == 0) {
    header.method = PackMethod::kLzma;
  } else {
    return header;
  }
  header.valid = true;
  header.unpackedSize = GetUInt32(bytes + kPackageMagicSize);
  header.packedSize = GetUInt32(bytes + kPackageMagicSize + 4);
  return header;
}

// Reads the setup at `path` through `file`, which it opens and leaves open
// for the caller's further reading: the block (into `block`), the trailer
// and the directory, with the stub's own code.
static PackResult ReadSetupFrom(const std::u16string& path, CUFile& file, SetupInfo& info,
                                SignatureBlock& block) {
  info = SetupInfo{};
  host::FileStat stat;
  std::string why;
  if (!host::Stat(path, stat, why))
    return Failure(PackError::kReadFailed, "cannot read " + Quoted(path) + ": " + why);
  if (stat.directory)
    return Failure(PackError::kReadFailed, "cannot read " + Quoted(path) + ": it is a folder");
  info.fileSize = stat.size;
  if (stat.size > 0xFFFFFFFFu)
    return Refused(path, "it has 4 GiB or more, more than the stub can read", kErrorFileInvalid);

  if (!file.OpenRead(path.c_str())) {
    return Failure(PackError::kReadFailed,
                   "cannot read " + Quoted(path) + ": " + SystemErrorText(file.lastError),
                   file.lastError);
  }
  if (FindSignatureBlock(file, block) != kSuccess) {
    return Refused(path, "it has no signature or digest block at its end", kErrorFileInvalid);
  }
  info.blockFound = true;
  info.kind = block.kind;
  info.signedLength = block.signedLength;
  ArchiveTrailer trailer;
  const TrailerFault fault = ReadArchiveTrailer(file, block, trailer);
  if (fault == TrailerFault::kNoArchiveBlock) {
    return Refused(
        path,
        "it ends with a text signature block; a setup ends with a raw signature block or a text "
        "digest block",
        kErrorFileInvalid);
  }
  if (fault == TrailerFault::kNoRoom) {
    return Refused(path, "there is no room for the archive trailer in front of its block",
                   kErrorFileInvalid);
  }
  info.trailerOffset = trailer.offset;
  if (fault == TrailerFault::kNoMagic) {
    return Refused(path, "there is no archive trailer (\"KVXsetupSelfExt2\") in front of its block",
                   kErrorFileInvalid);
  }
  info.trailerFound = true;
  info.directoryOffset = trailer.directoryOffset;
  if (fault == TrailerFault::kDirectoryBehind) {
    return Refused(
        path,
        "its directory offset " + std::to_string(info.directoryOffset) + " lies behind the trailer",
        kErrorFileInvalid);
  }
  info.directoryLength = trailer.directoryLength;
  info.directoryPackage = HeaderAt(file, info.directoryOffset, info.directoryLength);
  std::unique_ptr<uint8_t[]> directory;
  uint32_t directorySize = 0;
  bool noBlock = false;
  const Result unpacked = UnpackStretch(file, info.directoryOffset, info.directoryLength, directory,
                                        directorySize, &noBlock);
  if (noBlock) NoMemory();
  if (unpacked != kSuccess)
    return Refused(path, "its directory package does not unpack", kErrorFileInvalid);
  PackResult step = ParseSetupDirectory(path, directory.get(), directorySize, info);
  if (!step.ok()) return step;

  if (info.hasMainProgram)
    info.mainProgramPackage = HeaderAt(file, info.mainProgramOffset, info.mainProgramLength);
  return {};
}

static PackResult ReadSetupUnguarded(const std::u16string& path, SetupInfo& info) {
  CUFile file;
  SignatureBlock block;
  return ReadSetupFrom(path, file, info, block);
}

// The stub's check of a signed file that is no setup: its block, found on
// `file`, against the keys, or its digest against its content.
static PackResult VerifySingleFile(const std::u16string& path, CGenFile& file,
                                   const SignatureBlock& block, const KeyTable* keys,
                                   VerifyReport& report) {
  const VerifyMode mode = block.kind == SignatureKind::TextDigest ? VerifyMode::DigestRequired
                                                                  : VerifyMode::SignatureRequired;
  const Result checked = VerifySignedFile(
      file, block, mode, keys != nullptr ? *keys : kPublicKeyTable, &report.keySlot);
  if (checked == kSuccess) return {};
  if (checked != ERROR_SFX_SIGNATURE && checked != ERROR_SFX_DATA) {
    return Failure(PackError::kReadFailed,
                   "cannot read " + Quoted(path) + ": " + SystemErrorText(checked), checked);
  }
  const std::string whose = keys != nullptr ? " given" : " of this build";
  std::string why;
  switch (block.kind) {
    case SignatureKind::RawSignature:
      why = "its raw signature is accepted by none of the keys of slot 1, 0 and 2" + whose;
      break;
    case SignatureKind::TextSignature:
      why = "its text signature is accepted by none of the keys of slot 1, 3, 0 and 2" + whose;
      break;
    case SignatureKind::TextDigest:
      why = "its text digest does not match its content";
      break;
  }
  if (checked == ERROR_SFX_DATA) why = "its signed range cannot be read whole";
  return Refused(path, why, checked);
}

static PackResult VerifySetupUnguarded(const std::u16string& path, const KeyTable* keys,
                                       VerifyReport& report, bool singleFiles) {
  report = VerifyReport{};
  // The structure first: it says what kind of block the file ends with. The
  // check and every further read go through the same open file.
  CUFile file;
  SignatureBlock block;
  PackResult outcome = ReadSetupFrom(path, file, report.info, block);
  SetupInfo& info = report.info;
  if (outcome.error == PackError::kReadFailed) return outcome;
  const CodeSignatureInfo& code = report.codeSignature;
  const PackResult inspected = InspectCodeSignature(path, info, report.codeSignature);
  if (!inspected.ok()) return inspected;
  if (!info.blockFound && code.present) {
    const std::string why = WhyRawBlockHidden(path, code);
    if (!why.empty()) {
      return Refused(path, "its code signature hides the raw signature block from the stub: " + why,
                     kErrorFileInvalid);
    }
  }
  // No trailer where the stub looks (a file of 4 GiB or more was never
  // looked into): a signed file, or nothing this tool checks.
  if (singleFiles && !info.trailerFound && info.fileSize <= 0xFFFFFFFFu) {
    if (!info.blockFound) {
      report.what = VerifyReport::Subject::kNeither;
      return Failure(PackError::kRefused, Quoted(path) + ": neither a setup nor a signed file",
                     kErrorFileInvalid);
    }
    report.what = VerifyReport::Subject::kFile;
    return VerifySingleFile(path, file, block, keys, report);
  }
  if (!info.blockFound || info.kind == SignatureKind::TextSignature) return outcome;

  const VerifyMode mode = info.kind == SignatureKind::TextDigest ? VerifyMode::DigestRequired
                                                                 : VerifyMode::SignatureRequired;
  const Result checked = VerifySignedFile(
      file, block, mode, keys != nullptr ? *keys : kPublicKeyTable, &report.keySlot);
  if (checked != 0) {
    if (checked != ERROR_SFX_SIGNATURE && checked != ERROR_SFX_DATA) {
      return Failure(PackError::kReadFailed,
                     "cannot read " + Quoted(path) + ": " + SystemErrorText(checked), checked);
    }
    std::string why = info.kind == SignatureKind::TextDigest
                          ? "its text digest does not match its content"
                          : std::string(
                                "its raw signature is accepted by none of the keys of slot 1, 0 "
                                "and 2") +
                                (keys != nullptr ? " given" : " of this build");
    if (code.rawBlock == CodeSignatureInfo::RawBlock::kBeforeTable) {
      why +=
          "; its code signature stands behind the raw block, and adding it after the raw signature "
          "was made "
          "rewrote the PE header's checksum and certificate-table entry, which the raw signature "
          "covers "
          "(code-sign with 'sfxpack codesign', which signs both in the order that works)";
    }
    return Refused(path, why, kErrorFileInvalid);
  }
  if (!outcome.ok()) return outcome;

  // What the stub does next: unpack the main program, copy the stored files.
  std::unique_ptr<uint8_t[]> unpacked;
  uint32_t unpackedSize = 0;
  bool noBlock = false;
  const Result unpackResult = UnpackStretch(file, info.mainProgramOffset, info.mainProgramLength,
                                            unpacked, unpackedSize, &noBlock);
  if (noBlock) NoMemory();
  if (!info.hasMainProgram || unpackResult != kSuccess) {
    return Refused(path, "its main program's package does not unpack", kErrorFileInvalid);
  }
  for (const SfxFileEntry& entry : info.files) {
    if (!IsSafeStoredName(entry.name)) {
      return Refused(path,
                     "the stored file name " + Quoted(entry.name) +
                         " is not a plain file name, which the stub does not extract",
                     kErrorInvalidName);
    }
  }

  if (code.present && !code.endsFile) {
    outcome.warnings.push_back(
        "the code signature at " + std::to_string(code.offset) +
        " does not end the file, so it leaves out what follows it (a stub code-signed "
        "before the build?); code-signing checks refuse the setup");
  } else if (code.present && !code.wellFormed) {
    outcome.warnings.push_back("the certificate table at " + std::to_string(code.offset) +
                               " does not begin with a PKCS#7 signature entry");
  }
  const auto outside = [&](uint32_t offset, uint32_t length) {
    return uint64_t{offset} + length > info.signedLength;
  };
  if (outside(info.mainProgramOffset, info.mainProgramLength)) {
    outcome.warnings.push_back("the main program's stretch lies partly outside the signed range");
  }
  for (const SfxFileEntry& entry : info.files) {
    if (outside(entry.offset, entry.length)) {
      outcome.warnings.push_back("the stored file " + Quoted(entry.name) +
                                 " lies partly outside the signed range");
    }
  }
  return outcome;
}

static PackResult ExtractSetupUnguarded(const std::u16string& path, const std::u16string& directory,
                                        const std::u16string& mainName, const KeyTable* keys) {
  const std::string mainProblem = CheckStoredName(mainName);
  if (!mainProblem.empty()) {
    return Failure(PackError::kBadInput, "cannot name the main program " + Quoted(mainName) +
                                             ": the name " + mainProblem);
  }
  CSfxArchive archive;
  archive.keys = keys;
  const Result opened = archive.Open(path.c_str());
  if (opened != 0) {
    // The stub says only its code; the tool's own check says why.
    VerifyReport report;
    PackResult why = VerifySetupUnguarded(path, keys, report, false);
    if (why.ok())
      why = Refused(path, "this build's stub cannot open it (error " + CodeText(opened) + ")",
                    opened);
    why.warnings.clear();
    return why;
  }
  for (const SfxFileEntry& entry : archive.directory.files) {
    if (!IsSafeStoredName(entry.name)) {
      return Refused(path,
                     "the stored file name " + Quoted(entry.name) + " is not a plain file name",
                     kErrorInvalidName);
    }
  }
  std::string why;
  if (!host::MakeDirectories(directory, why)) {
    return Failure(PackError::kWriteFailed,
                   "cannot create the folder " + Quoted(directory) + ": " + why);
  }

  const std::u16string mainPath = JoinHostPath(directory, mainName);
  const Result main = archive.ExtractMainProgram(mainPath.c_str());
  if (main == kErrorFileInvalid)
    return Refused(path, "its main program's package does not unpack", main);
  if (main != 0) {
    // The stub's reader says only that the file could not be made (82);
    // creating it once more gives the host's reason.
    std::string reason;
    host::File probe;
    if (probe.Create(mainPath, reason)) {
      probe.Close();
      host::Remove(mainPath);
      reason = SystemErrorText(main);
    }
    return Failure(PackError::kWriteFailed, "cannot write " + Quoted(mainPath) + ": " + reason,
                   main);
  }

  // The stored files come out through the stub's own extraction, byte for
  // byte and with their times.
  for (const SfxFileEntry& entry : archive.directory.files) {
    const Result copied = archive.ExtractEntry(entry, directory.c_str());
    if (copied != 0) {
      return Failure(PackError::kWriteFailed,
                     "cannot write " + Quoted(JoinHostPath(directory, entry.name)) + ": " +
                         SystemErrorText(copied),
                     copied);
    }
  }
  return {};
}

namespace {

// Memory for a stretch the file names may run out; that is a failure of the
// operation, never an exception out of it.
template <typename Work>
PackResult Guarded(const std::u16string& path, Work work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return OutOfMemory("to read " + Quoted(path));
  } catch (const std::exception& error) {
    return Failure(PackError::kReadFailed, "cannot read " + Quoted(path) + ": " + error.what());
  }
}

}  // namespace

PackResult ReadSetup(const std::u16string& path, SetupInfo& info) {
  return Guarded(path, [&] { return ReadSetupUnguarded(path, info); });
}

PackResult VerifySetup(const std::u16string& path, const KeyTable* keys, VerifyReport& report) {
  return Guarded(path, [&] { return VerifySetupUnguarded(path, keys, report, false); });
}

PackResult VerifySetupOrFile(const std::u16string& path, const KeyTable* keys,
                             VerifyReport& report) {
  return Guarded(path, [&] { return VerifySetupUnguarded(path, keys, report, true); });
}

PackResult ExtractSetup(const std::u16string& path, const std::u16string& directory,
                        const std::u16string& mainName, const KeyTable* keys) {
  return Guarded(path, [&] { return ExtractSetupUnguarded(path, directory, mainName, keys); });
}

PackResult UnpackStoredFiles(const std::u16string& directory,
                             const std::vector<SfxFileEntry>& files, const KeyTable* keys) {
  for (const SfxFileEntry& entry : files) {
    const std::u16string path = JoinHostPath(directory, entry.name);
    uint8_t value[kSignatureValueSize];
    SignatureKind kind;
    uint32_t signedLength = 0;
    if (FindSignatureBlock(path.c_str(), value, kind, signedLength) != kSuccess ||
        kind == SignatureKind::TextDigest)
      continue;  // stored as it is
    int slot = -1;
    const Result verified =
        keys != nullptr
            ? VerifyFileSignature(VerifyMode::SignatureRequired, path.c_str(), *keys, &slot)
            : VerifyFileSignature(VerifyMode::SignatureRequired, path.c_str());
    if (verified != kSuccess) {
      return Refused(path, std::string("its own ") + KindName(kind) + " block does not verify",
                     verified);
    }
    host::File in;
    std::string why;
    std::vector<uint8_t> bytes(signedLength);
    if (!in.OpenRead(path, why) || (signedLength != 0 && !in.Read(bytes.data(), signedLength, why)))
      return Failure(PackError::kReadFailed, "cannot read " + Quoted(path) + ": " + why);
    in.Close(why);
    std::vector<uint8_t> original;
    if (kind == SignatureKind::RawSignature) {
      CMFile view;
      uint8_t* unpacked = nullptr;
      uint32_t size = 0;
      if (!view.Attach(bytes.data(), signedLength) ||
          UnpackPackage(view, unpacked, size) != kSuccess) {
        return Refused(path, "its package does not unpack", kErrorFileInvalid);
      }
      original.assign(unpacked, unpacked + size);
      delete[] unpacked;
    } else {
      // The build put CR LF between the text and its block.
      const size_t end =
          signedLength >= 2 && bytes[signedLength - 2] == '\r' && bytes[signedLength - 1] == '\n'
              ? signedLength - 2
              : signedLength;
      original.assign(bytes.begin(), bytes.begin() + end);
    }
    host::File out;
    if (!out.Create(path, why) ||
        (!original.empty() && !out.Write(original.data(), original.size(), why)) ||
        !out.Close(why) || !host::SetFileTime(path, entry.time, why)) {
      return Failure(PackError::kWriteFailed, "cannot write " + Quoted(path) + ": " + why);
    }
  }
  return {};
}

}  // namespace sfx::pack
