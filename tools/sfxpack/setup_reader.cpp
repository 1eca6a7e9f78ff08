#include "sfxpack/setup_reader.h"

#include <cstring>
#include <memory>
#include <new>

#include "archive/sfx_format.h"
#include "common/u16.h"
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
PackResult ParseSetupDirectory(const std::u16string& path, uint8_t* data, uint32_t size, SetupInfo& info) {
  CSfxArchive parsed;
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

// Reads `length` bytes at `offset`; what lies past the end of the file
// stays zero, as the stub's file object leaves it.
PackResult ReadStretch(const std::u16string& path, uint64_t fileSize, uint32_t offset, uint32_t length,
                       std::vector<uint8_t>& bytes) {
  bytes.assign(length, 0);
  const uint64_t end = uint64_t{offset} + length;
  const uint64_t available = offset >= fileSize ? 0 : (end <= fileSize ? length : fileSize - offset);
  if (available == 0) return {};
  host::File file;
  std::string why;
  if (!file.OpenRead(path, why) || !file.Seek(offset, why) ||
      !file.Read(bytes.data(), static_cast<size_t>(available), why)) {
    return Failure(PackError::kReadFailed, "cannot read " + Quoted(path) + ": " + why);
  }
  return {};
}

// Unpacks the package at the start of `bytes`; false when it does not.
bool Unpacks(std::vector<uint8_t>& bytes, std::unique_ptr<uint8_t[]>& data, uint32_t& size) {
  CMFile view;
  if (!view.Attach(bytes.data(), static_cast<uint32_t>(bytes.size()))) return false;
  uint8_t* unpacked = nullptr;
  const Result result = UnpackPackage(view, unpacked, size);
  view.Close();
  if (result != 0) return false;
  data.reset(unpacked);
  return true;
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
  const auto le32 = [&](size_t at) {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
  };
  header.valid = true;
  header.unpackedSize = le32(16);
  header.packedSize = le32(20);
  return header;
}

static PackResult ReadSetupUnguarded(const std::u16string& path, SetupInfo& info) {
  info = SetupInfo{};
  host::FileStat stat;
  std::string why;
  if (!host::Stat(path, stat, why)) return Failure(PackError::kReadFailed, "cannot read " + Quoted(path) + ": " + why);
  if (stat.directory) return Failure(PackError::kReadFailed, "cannot read " + Quoted(path) + ": it is a folder");
  info.fileSize = stat.size;
  if (stat.size > 0xFFFFFFFFu) return Refused(path, "it has 4 GiB or more, more than the stub can read", kErrorFileInvalid);

  uint8_t value[kSignatureValueSize] = {};
  const Result found = FindSignatureBlock(path.c_str(), value, info.kind, info.signedLength);
  if (found == ERROR_SFX_SIGNATURE) return Refused(path, "it has no signature or digest block at its end", kErrorFileInvalid);
  if (found != 0) {
    return Failure(PackError::kReadFailed, "cannot read " + Quoted(path) + ": " + SystemErrorText(found), found);
  }
  info.blockFound = true;
  if (info.kind == SignatureKind::TextSignature) {
    return Refused(path, "it ends with a text signature block; a setup ends with a raw signature block or a text "
                         "digest block", kErrorFileInvalid);
  }
  const uint32_t end =
      info.kind == SignatureKind::TextDigest ? info.signedLength - kDigestTrailerGap : info.signedLength;
  if (stat.size < end || end < kTrailerSize || info.signedLength < kDigestTrailerGap) {
    return Refused(path, "there is no room for the archive trailer in front of its block", kErrorFileInvalid);
  }
  info.trailerOffset = end - kTrailerSize;
  std::vector<uint8_t> trailer;
  PackResult step = ReadStretch(path, stat.size, info.trailerOffset, kTrailerSize, trailer);
  if (!step.ok()) return step;
  if (std::memcmp(trailer.data() + 4, kArchiveMagic, kArchiveMagicSize) != 0) {
    return Refused(path, "there is no archive trailer (\"KVXsetupSelfExt2\") in front of its block", kErrorFileInvalid);
  }
  info.directoryOffset = trailer[0] | (trailer[1] << 8) | (trailer[2] << 16) | (static_cast<uint32_t>(trailer[3]) << 24);
  if (info.directoryOffset > info.trailerOffset) {
    return Refused(path, "its directory offset " + std::to_string(info.directoryOffset) + " lies behind the trailer",
                   kErrorFileInvalid);
  }
  info.directoryLength = info.trailerOffset - info.directoryOffset;
  std::vector<uint8_t> stretch;
  if (!(step = ReadStretch(path, stat.size, info.directoryOffset, info.directoryLength, stretch)).ok()) return step;
  info.directoryPackage = ReadPackageHeader(stretch.data(), stretch.size());
  std::unique_ptr<uint8_t[]> directory;
  uint32_t directorySize = 0;
  if (!Unpacks(stretch, directory, directorySize)) {
    return Refused(path, "its directory package does not unpack", kErrorFileInvalid);
  }
  step = ParseSetupDirectory(path, directory.get(), directorySize, info);
  if (!step.ok()) return step;

  if (info.hasMainProgram) {
    std::vector<uint8_t> head;
    const uint32_t headLength = info.mainProgramLength < kPackageHeaderSize ? info.mainProgramLength : kPackageHeaderSize;
    if (!(step = ReadStretch(path, stat.size, info.mainProgramOffset, headLength, head)).ok()) return step;
    info.mainProgramPackage = ReadPackageHeader(head.data(), head.size());
  }
  return {};
}

static PackResult VerifySetupUnguarded(const std::u16string& path, const KeyTable* keys, VerifyReport& report) {
  report = VerifyReport{};
  // The structure first: it says what kind of block the file ends with.
  PackResult outcome = ReadSetupUnguarded(path, report.info);
  SetupInfo& info = report.info;
  if (outcome.error == PackError::kReadFailed) return outcome;
  if (!info.blockFound || info.kind == SignatureKind::TextSignature) return outcome;

  const VerifyMode mode =
      info.kind == SignatureKind::TextDigest ? VerifyMode::DigestRequired : VerifyMode::SignatureRequired;
  const Result checked =
      VerifyFileSignature(mode, path.c_str(), keys != nullptr ? *keys : kPublicKeyTable, &report.keySlot);
  if (checked != 0) {
    if (checked != ERROR_SFX_SIGNATURE && checked != ERROR_SFX_DATA) {
      return Failure(PackError::kReadFailed, "cannot read " + Quoted(path) + ": " + SystemErrorText(checked),
                     checked);
    }
    const std::string why = info.kind == SignatureKind::TextDigest
                                ? "its text digest does not match its content"
                                : std::string("its raw signature is accepted by none of the keys of slot 1, 0 "
                                              "and 2") + (keys != nullptr ? " given" : " of this build");
    return Refused(path, why, kErrorFileInvalid);
  }
  if (!outcome.ok()) return outcome;

  // What the stub does next: unpack the main program, copy the stored files.
  std::vector<uint8_t> package;
  PackResult step = ReadStretch(path, info.fileSize, info.mainProgramOffset, info.mainProgramLength, package);
  if (!step.ok()) return step;
  std::unique_ptr<uint8_t[]> unpacked;
  uint32_t unpackedSize = 0;
  if (!info.hasMainProgram || !Unpacks(package, unpacked, unpackedSize)) {
    return Refused(path, "its main program's package does not unpack", kErrorFileInvalid);
  }
  for (const SfxFileEntry& entry : info.files) {
    if (!IsSafeStoredName(entry.name)) {
      return Refused(path, "the stored file name " + Quoted(entry.name) +
                               " is not a plain file name, which the stub does not extract", kErrorInvalidName);
    }
  }

  const auto outside = [&](uint32_t offset, uint32_t length) {
    return uint64_t{offset} + length > info.signedLength;
  };
  if (outside(info.mainProgramOffset, info.mainProgramLength)) {
    outcome.warnings.push_back("the main program's stretch lies partly outside the signed range");
  }
  for (const SfxFileEntry& entry : info.files) {
    if (outside(entry.offset, entry.length)) {
      outcome.warnings.push_back("the stored file " + Quoted(entry.name) + " lies partly outside the signed range");
    }
  }
  return outcome;
}

static PackResult ExtractSetupUnguarded(const std::u16string& path, const std::u16string& directory,
                                 const std::u16string& mainName) {
  const std::string mainProblem = CheckStoredName(mainName);
  if (!mainProblem.empty()) {
    return Failure(PackError::kBadInput, "cannot name the main program " + Quoted(mainName) + ": the name " + mainProblem);
  }
  CSfxArchive archive;
  const Result opened = archive.Open(path.c_str());
  if (opened != 0) {
    // The stub says only its code; the tool's own check says why.
    VerifyReport report;
    PackResult why = VerifySetupUnguarded(path, nullptr, report);
    if (why.ok()) why = Refused(path, "this build's stub cannot open it (error " + CodeText(opened) + ")", opened);
    why.warnings.clear();
    return why;
  }
  for (const SfxFileEntry& entry : archive.files) {
    if (!IsSafeStoredName(entry.name)) {
      return Refused(path, "the stored file name " + Quoted(entry.name) + " is not a plain file name",
                     kErrorInvalidName);
    }
  }
  std::string why;
  if (!host::MakeDirectories(directory, why)) {
    return Failure(PackError::kWriteFailed, "cannot create the folder " + Quoted(directory) + ": " + why);
  }

  const std::u16string mainPath = JoinHostPath(directory, mainName);
  const Result main = archive.ExtractMainProgram(mainPath.c_str());
  if (main == kErrorFileInvalid) return Refused(path, "its main program's package does not unpack", main);
  if (main != 0) return Failure(PackError::kWriteFailed, "cannot create or write " + Quoted(mainPath), main);

  // The stored files come out through the stub's own extraction, byte for
  // byte and with their times.
  for (const SfxFileEntry& entry : archive.files) {
    const Result copied = archive.ExtractEntry(entry, directory.c_str());
    if (copied != 0) {
      return Failure(PackError::kWriteFailed,
                     "cannot write " + Quoted(JoinHostPath(directory, entry.name)) + ": " + SystemErrorText(copied),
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
  return Guarded(path, [&] { return VerifySetupUnguarded(path, keys, report); });
}

PackResult ExtractSetup(const std::u16string& path, const std::u16string& directory, const std::u16string& mainName) {
  return Guarded(path, [&] { return ExtractSetupUnguarded(path, directory, mainName); });
}

}  // namespace sfx::pack
