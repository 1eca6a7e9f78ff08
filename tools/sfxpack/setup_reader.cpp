#include "sfxpack/setup_reader.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "archive/sfx_format.h"
#include "archive/sfx_trailer.h"
#include "common/little_endian.h"
#include "common/u16.h"
#include "sfxpack/code_signature.h"
#include "sfxpack/guarded.h"
#include "sfxpack/host.h"
#include "sfxpack/output_file.h"
#include "sfxpack/rules.h"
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

// The progress of reading a setup: bytes read through a ProgressFile,
// reported on this thread at most every kReportInterval, and at once when
// the file worked on changes.
class ReadProgress {
 public:
  ReadProgress(const ProgressFn& progress, uint64_t total) : progress_(progress), total_(total) {}

  void Item(std::u16string item) {
    item_ = std::move(item);
    Report(true);
  }
  void Add(uint64_t bytes) {
    done_ += bytes;
    Report(false);
  }
  // Counts what is left of the current step, read or not (a step that
  // ends early, a file with nothing to read), so that `done` ends at the
  // total.
  void SkipTo(uint64_t done) {
    if (done > done_) done_ = done;
    Report(false);
  }
  void End() {
    item_.clear();
    Report(true);
  }

 private:
  static constexpr std::chrono::milliseconds kReportInterval{50};
  using Clock = std::chrono::steady_clock;

  void Report(bool force) {
    if (!progress_) return;
    const auto now = Clock::now();
    if (!force && now - last_ < kReportInterval) return;
    last_ = now;
    Progress state;
    state.total = total_;
    state.done = done_ < total_ ? done_ : total_;
    state.item = item_;
    progress_(state);
  }

  const ProgressFn& progress_;
  uint64_t total_;
  uint64_t done_ = 0;
  std::u16string item_;
  Clock::time_point last_{};
};

// A file object that reads through another one and counts every byte read
// into a ReadProgress. Blocks are read in pieces, so that a large one
// moves the progress too; otherwise it behaves as the file it reads.
class ProgressFile : public CGenFile {
 public:
  ProgressFile(CGenFile& file, ReadProgress& progress) : file_(file), progress_(progress) {
    position = file.GetPosition();
  }

  bool Read(void* buffer, uint32_t count, uint32_t* bytesRead) override {
    uint32_t got = 0;
    const bool read = file_.Read(buffer, count, &got);
    if (bytesRead != nullptr) *bytesRead = got;
    position = file_.GetPosition();
    progress_.Add(got);
    return read;
  }
  bool Write(const void* buffer, uint32_t count, uint32_t* bytesWritten) override {
    const bool written = file_.Write(buffer, count, bytesWritten);
    position = file_.GetPosition();
    return written;
  }
  // As CUFile's: `count` zeroed bytes, as many read into them as there are.
  uint8_t* GetBlock(uint32_t count) override {
    auto* block = new (std::nothrow) uint8_t[count == 0 ? 1 : count];
    if (block == nullptr) return nullptr;
    std::memset(block, 0, count);
    for (uint32_t at = 0; at < count;) {
      const uint32_t piece = count - at < kPiece ? count - at : kPiece;
      uint32_t got = 0;
      if (!Read(block + at, piece, &got) || got != piece) break;
      at += piece;
    }
    return block;
  }
  void ReleaseBlock(uint8_t* block) override { delete[] block; }
  uint32_t Seek(int32_t offset, int origin) override {
    position = file_.Seek(offset, origin);
    return position;
  }
  void Close() override { file_.Close(); }
  uint32_t GetSize() override { return file_.GetSize(); }

 private:
  static constexpr uint32_t kPiece = 1u << 20;
  CGenFile& file_;
  ReadProgress& progress_;
};

// The bytes a signature check reads: the signed range (a raw block's
// signed length of 0 stands for the whole file).
uint64_t CheckedBytes(const SignatureBlock& block, uint64_t fileSize) {
  return block.kind == SignatureKind::RawSignature && block.signedLength == 0 ? fileSize
                                                                              : block.signedLength;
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
  if (!host::Stat(path, stat, why)) return CannotRead(path, why, MapRuntimeError(errno));
  if (stat.directory) return CannotRead(path, "it is a folder", kErrorAccessDenied);
  info.fileFound = true;
  info.fileSize = stat.size;
  // Opened also when it is too large for the stub, so that its PE header can
  // still be read on this one open file.
  const bool opened = file.OpenRead(path.c_str());
  if (stat.size > 0xFFFFFFFFu)
    return Refused(path, "it has 4 GiB or more, more than the stub can read", kErrorFileInvalid);

  if (!opened) {
    return CannotRead(path, SystemErrorText(file.lastError), file.lastError);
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
    return CannotRead(path, SystemErrorText(checked), checked);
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

// Why the stub refuses a setup whose signature or digest does not check.
static std::string WhySetupRefused(SignatureKind kind, const KeyTable* keys,
                                   const CodeSignatureInfo& code) {
  std::string why = kind == SignatureKind::TextDigest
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
  return why;
}

// What verify tells of a setup the stub accepts: a code signature that
// code-signing checks refuse, and stretches outside the signed range.
static void WarnAboutSetup(const SetupInfo& info, const CodeSignatureInfo& code,
                           std::vector<std::string>& warnings) {
  if (code.present && !code.endsFile) {
    warnings.push_back(
        "the code signature at " + std::to_string(code.offset) +
        " does not end the file, so it leaves out what follows it (a stub code-signed "
        "before the build?); code-signing checks refuse the setup");
  } else if (code.present && !code.wellFormed) {
    warnings.push_back("the certificate table at " + std::to_string(code.offset) +
                       " does not begin with a PKCS#7 signature entry");
  }
  const auto outside = [&](uint32_t offset, uint32_t length) {
    return uint64_t{offset} + length > info.signedLength;
  };
  if (outside(info.mainProgramOffset, info.mainProgramLength)) {
    warnings.push_back("the main program's stretch lies partly outside the signed range");
  }
  for (const SfxFileEntry& entry : info.files) {
    if (outside(entry.offset, entry.length)) {
      warnings.push_back("the stored file " + Quoted(entry.name) +
                         " lies partly outside the signed range");
    }
  }
}

static PackResult VerifySetupUnguarded(const std::u16string& path, const KeyTable* keys,
                                       VerifyReport& report, bool singleFiles,
                                       const ProgressFn& progressFn) {
  report = VerifyReport{};
  // The structure first: it says what kind of block the file ends with. The
  // check and every further read go through the same open file.
  CUFile file;
  SignatureBlock block;
  PackResult outcome = ReadSetupFrom(path, file, report.info, block);
  SetupInfo& info = report.info;
  if (outcome.error == PackError::kReadFailed) return outcome;
  report.what = VerifyReport::Subject::kSetup;
  const CodeSignatureInfo& code = report.codeSignature;
  const PackResult inspected = InspectCodeSignature(file, path, info, report.codeSignature);
  if (!inspected.ok()) return inspected;
  if (!info.blockFound && code.present) {
    const std::string why = WhyRawBlockHidden(file, code);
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
  // What is read from here on: the signed range, then the main program.
  const uint64_t checkedBytes = CheckedBytes(block, info.fileSize);
  ReadProgress progress(progressFn,
                        checkedBytes + (info.hasMainProgram ? info.mainProgramLength : 0));
  ProgressFile counted(file, progress);
  progress.Item(FileNameOf(path));
  const Result checked = VerifySignedFile(
      counted, block, mode, keys != nullptr ? *keys : kPublicKeyTable, &report.keySlot);
  progress.SkipTo(checkedBytes);
  if (checked != 0) {
    if (checked != ERROR_SFX_SIGNATURE && checked != ERROR_SFX_DATA) {
      return CannotRead(path, SystemErrorText(checked), checked);
    }
    const std::string why = WhySetupRefused(info.kind, keys, code);
    return Refused(path, why, kErrorFileInvalid);
  }
  if (!outcome.ok()) return outcome;

  // What the stub does next: unpack the main program, copy the stored files.
  std::unique_ptr<uint8_t[]> unpacked;
  uint32_t unpackedSize = 0;
  bool noBlock = false;
  const Result unpackResult = UnpackStretch(counted, info.mainProgramOffset, info.mainProgramLength,
                                            unpacked, unpackedSize, &noBlock);
  if (noBlock) NoMemory();
  progress.End();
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

  WarnAboutSetup(info, code, outcome.warnings);
  return outcome;
}

static PackResult ExtractSetupUnguarded(const std::u16string& path, const std::u16string& directory,
                                        const std::u16string& mainName, const KeyTable* keys,
                                        const ProgressFn& progressFn) {
  const std::string mainProblem = CheckStoredName(mainName);
  if (!mainProblem.empty()) {
    return Failure(PackError::kBadInput, "cannot name the main program " + Quoted(mainName) +
                                             ": the name " + mainProblem);
  }
  // What will be read, for the progress: the signed range, the main
  // program's stretch and every stored file (a setup that the stub's
  // reader refuses is not read further, so a guess does no harm).
  uint64_t total = 0;
  if (progressFn) {
    SetupInfo info;
    CUFile structure;
    SignatureBlock block;
    if (ReadSetupFrom(path, structure, info, block).ok()) {
      total = CheckedBytes(block, info.fileSize) + info.mainProgramLength;
      for (const SfxFileEntry& entry : info.files) total += entry.length;
    }
  }
  ReadProgress progress(progressFn, total);
  // The stub's reader on the setup opened as the stub opens its own file,
  // read through the progress.
  CUFile file;
  ProgressFile counted(file, progress);
  CSfxArchive archive;
  archive.keys = keys;
  progress.Item(FileNameOf(path));
  const Result opened = file.OpenRead(path.c_str(), FileShare::kDenyWrite) ? archive.Open(counted)
                                                                           : kErrorFileInvalid;
  if (opened != 0) {
    // The stub says only its code; the tool's own check says why.
    file.Close();
    VerifyReport report;
    PackResult why = VerifySetupUnguarded(path, keys, report, false, {});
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
  progress.Item(mainName);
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
    progress.Item(entry.name);
    const Result copied = archive.ExtractEntry(entry, directory.c_str());
    if (copied != 0) {
      return Failure(PackError::kWriteFailed,
                     "cannot write " + Quoted(JoinHostPath(directory, entry.name)) + ": " +
                         SystemErrorText(copied),
                     copied);
    }
  }
  progress.End();
  return {};
}

namespace {

// Memory for a stretch the file names may run out; that is a failure of the
// operation, never an exception out of it.
template <typename Work>
PackResult GuardedRead(const std::u16string& path, Work&& work) {
  return sfx::pack::Guarded("to read " + Quoted(path), "cannot read " + Quoted(path),
                            PackError::kReadFailed, work);
}

}  // namespace

PackResult ReadSetup(const std::u16string& path, SetupInfo& info) {
  return GuardedRead(path, [&] { return ReadSetupUnguarded(path, info); });
}

PackResult VerifySetup(const std::u16string& path, const KeyTable* keys, VerifyReport& report,
                       const ProgressFn& progress) {
  return GuardedRead(path,
                     [&] { return VerifySetupUnguarded(path, keys, report, false, progress); });
}

PackResult VerifySetupOrFile(const std::u16string& path, const KeyTable* keys, VerifyReport& report,
                             const ProgressFn& progress) {
  return GuardedRead(path,
                     [&] { return VerifySetupUnguarded(path, keys, report, true, progress); });
}

PackResult ExtractSetup(const std::u16string& path, const std::u16string& directory,
                        const std::u16string& mainName, const KeyTable* keys,
                        const ProgressFn& progress) {
  return GuardedRead(
      path, [&] { return ExtractSetupUnguarded(path, directory, mainName, keys, progress); });
}

uint64_t UnpackWork(const std::vector<SfxFileEntry>& files) {
  // Each file with a block is read twice: checked, then unpacked.
  uint64_t total = 0;
  for (const SfxFileEntry& entry : files) total += 2ull * entry.length;
  return total;
}

PackResult UnpackStoredFiles(const std::u16string& directory,
                             const std::vector<SfxFileEntry>& files, const KeyTable* keys,
                             const ProgressFn& progressFn) {
  ReadProgress progress(progressFn, UnpackWork(files));
  uint64_t finished = 0;  // the bytes of the files before this one
  for (const SfxFileEntry& entry : files) {
    const std::u16string path = JoinHostPath(directory, entry.name);
    progress.Item(entry.name);
    finished += 2ull * entry.length;
    CUFile in;
    if (!in.OpenRead(path.c_str())) {
      return CannotRead(path, SystemErrorText(in.lastError), in.lastError);
    }
    SignatureBlock block;
    if (FindSignatureBlock(in, block) != kSuccess || block.kind == SignatureKind::TextDigest) {
      progress.SkipTo(finished);
      continue;  // stored as it is
    }
    const SignatureKind kind = block.kind;
    const uint32_t signedLength = block.signedLength;
    ProgressFile counted(in, progress);
    int slot = -1;
    const Result verified = VerifySignedFile(counted, block, VerifyMode::SignatureRequired,
                                             keys != nullptr ? *keys : kPublicKeyTable, &slot);
    if (verified != kSuccess) {
      return Refused(path, std::string("its own ") + KindName(kind) + " block does not verify",
                     verified);
    }
    // The input: a package's unpacked bytes, or the text in front of its
    // block.
    std::unique_ptr<uint8_t[]> original;
    uint32_t size = 0;
    if (kind == SignatureKind::RawSignature) {
      bool noBlock = false;
      if (UnpackStretch(counted, 0, signedLength, original, size, &noBlock) != kSuccess) {
        if (noBlock) NoMemory();
        return Refused(path, "its package does not unpack", kErrorFileInvalid);
      }
    } else {
      counted.Seek(0, kSeekFromStart);
      original.reset(new uint8_t[signedLength == 0 ? 1 : signedLength]);
      if (signedLength != 0 && !counted.Read(original.get(), signedLength, nullptr)) {
        return CannotRead(path, SystemErrorText(in.lastError), in.lastError);
      }
      // The build put CR LF between the text and its block.
      const uint8_t* bytes = original.get();
      size = signedLength >= 2 && bytes[signedLength - 2] == '\r' && bytes[signedLength - 1] == '\n'
                 ? signedLength - 2
                 : signedLength;
    }
    in.Close();
    progress.SkipTo(finished);
    host::File out;
    std::string why;
    if (!out.Create(path, why) || (size != 0 && !out.Write(original.get(), size, why)) ||
        !out.Close(why) || !host::SetFileTime(path, entry.time, why)) {
      return Failure(PackError::kWriteFailed, "cannot write " + Quoted(path) + ": " + why);
    }
  }
  progress.End();
  return {};
}

}  // namespace sfx::pack
