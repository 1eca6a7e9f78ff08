// The archive reader: finds the block at the end of the program's file,
// has the file verified, reads the trailer and parses the directory.
#include "archive/sfx_archive.h"

#include <cstring>
#include <memory>

#include "archive/sfx_format.h"
#include "archive/sfx_trailer.h"
#include "package/package.h"
#include "signature/signature_block.h"
#include "signature/verify.h"

#ifndef SFX_REQUIRE_SIGNATURE
#define SFX_REQUIRE_SIGNATURE 0
#endif

namespace sfx {
namespace {

// The build setting SFX_REQUIRE_SIGNATURE (cmake/KeyTable.cmake) refuses
// the text digest form.
constexpr bool kAcceptTextDigest = SFX_REQUIRE_SIGNATURE == 0;

// A text payload: single bytes up to the first zero, each widened.
std::u16string PayloadText(const uint8_t* bytes, uint32_t length) {
  std::u16string text;
  for (uint32_t i = 0; i < length && bytes[i] != 0; ++i) text += static_cast<char16_t>(bytes[i]);
  return text;
}

bool IsTag(const char tag[4], const char* expected) { return std::memcmp(tag, expected, 4) == 0; }

// Walks the chunk stream of `file`, calling `handle(tag, length)` with the
// position at the payload. `handle` returns false to end the walk at once.
// A length whose end would wrap past 2^32 ends the walk.
template <typename Handler>
void WalkChunks(CMFile& file, Handler handle) {
  while (file.GetPosition() < file.GetSize()) {
    char tag[4] = {0, 0, 0, 0};
    file.Read(tag, 4, nullptr);
    const uint32_t length = ReadUInt32(file);
    const uint32_t payload = file.GetPosition();
    const uint32_t next = payload + length;
    if (next < payload) return;
    if (!handle(tag, length)) return;
    file.Seek(static_cast<int32_t>(next), kSeekFromStart);
  }
}

}  // namespace

CSfxArchive::~CSfxArchive() { moduleFile.Close(); }

// Parses one "FILE" chunk's stream and appends its entry.
static Result ParseFileEntry(CMFile& file, std::vector<SfxFileEntry>& files) {
  SfxFileEntry entry;
  Result result = 0;
  WalkChunks(file, [&](const char tag[4], uint32_t length) {
    if (IsTag(tag, kTagName)) {
      BlockGuard block(file, file.GetBlock(length));
      if (block) entry.name = PayloadText(block.get(), length);
    } else if (IsTag(tag, kTagPointer)) {
      if (length != kPointerPayloadSize) {
        result = kErrorFileInvalid;
        return false;
      }
      entry.offset = ReadUInt32(file);
      entry.length = ReadUInt32(file);
      entry.time = static_cast<int64_t>(ReadUInt32(file));
    }
    return true;
  });
  if (result == 0) files.push_back(entry);
  return result;
}

// Parses a "LIST" chunk's stream: the result of its last "FILE" chunk.
static Result ParseList(CMFile& file, std::vector<SfxFileEntry>& files) {
  Result result = 0;
  WalkChunks(file, [&](const char tag[4], uint32_t length) {
    if (IsTag(tag, kTagFile)) {
      BlockGuard block(file, file.GetBlock(length));
      CMFile entry;
      if (entry.Attach(block.get(), length)) result = ParseFileEntry(entry, files);
    }
    return true;
  });
  return result;
}

Result ParseDirectory(CMFile& file, SfxDirectory& directory) {
  Result result = 0;
  bool badMainProgram = false;
  std::vector<uint8_t> mode;
  WalkChunks(file, [&](const char tag[4], uint32_t length) {
    if (IsTag(tag, kTagMainProgram)) {
      if (length != kMainProgramPayloadSize) {
        badMainProgram = true;
        return false;
      }
      directory.mainProgramOffset = ReadUInt32(file);
      directory.mainProgramLength = ReadUInt32(file);
      return true;
    }
    const bool text =
        IsTag(tag, kTagSetupName) || IsTag(tag, kTagCommandLine) || IsTag(tag, kTagMode);
    if (!text && !IsTag(tag, kTagList)) return true;
    BlockGuard block(file, file.GetBlock(length));
    if (!block) return true;
    if (IsTag(tag, kTagSetupName)) {
      directory.sfxName = PayloadText(block.get(), length);
    } else if (IsTag(tag, kTagCommandLine)) {
      directory.commandLineTemplate = PayloadText(block.get(), length);
    } else if (IsTag(tag, kTagMode)) {
      mode.assign(block.get(), block.get() + length);
    } else {
      CMFile list;
      if (list.Attach(block.get(), length)) result = ParseList(list, directory.files);
    }
    return true;
  });
  if (badMainProgram) return kDirectoryBadCmdp;
  const size_t modeLength = sizeof(kArchiveMode) - 1;
  if (mode.size() != modeLength || std::memcmp(mode.data(), kArchiveMode, modeLength) != 0) {
    return kErrorInvalidParameter;
  }
  return result;
}

Result CSfxArchive::Open(const char16_t* modulePath) {
  if (!moduleFile.OpenRead(modulePath, FileShare::kDenyWrite)) return kErrorFileInvalid;
  const Result result = Open(moduleFile);
  // A file that is refused is not held: nothing more will be read from it.
  if (result != kSuccess) CloseModuleFile();
  return result;
}

Result CSfxArchive::Open(CGenFile& file) {
  source = &file;
  SignatureBlock block;
  if (FindSignatureBlock(file, block) != kSuccess) return kErrorFileInvalid;
  // The stub runs no archive behind a text signature block: refuse it before
  // its whole signed range is read for nothing. A build for vendors that ship
  // only signed setups refuses the text digest form too, which carries no
  // authenticity: anyone can append such an archive to a stub.
  if (block.kind == SignatureKind::TextSignature) return kErrorFileInvalid;
  if (block.kind == SignatureKind::TextDigest && !kAcceptTextDigest) return kErrorFileInvalid;
  const VerifyMode mode = block.kind == SignatureKind::TextDigest ? VerifyMode::DigestRequired
                                                                  : VerifyMode::SignatureRequired;
  const Result verified = keys != nullptr ? VerifySignedFile(file, block, mode, *keys, nullptr)
                                          : VerifySignedFile(file, block, mode);
  if (verified != kSuccess) return kErrorFileInvalid;

  ArchiveTrailer trailer;
  if (ReadArchiveTrailer(file, block, trailer) != TrailerFault::kNone) return kErrorFileInvalid;
  std::unique_ptr<uint8_t[]> unpacked;
  uint32_t unpackedSize = 0;
  if (UnpackStretch(file, trailer.directoryOffset, trailer.directoryLength, unpacked,
                    unpackedSize) != kSuccess) {
    return kErrorFileInvalid;
  }
  CMFile view;
  view.Attach(unpacked.get(), unpackedSize);  // an empty directory still gets its verdict
  return ParseDirectory(view, directory);
}

void CSfxArchive::CloseModuleFile() {
  moduleFile.Close();
  source = nullptr;
}

}  // namespace sfx
