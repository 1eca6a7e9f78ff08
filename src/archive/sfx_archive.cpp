// The archive reader: finds the block at the end of the program's file,
// has the file verified, reads the trailer and parses the directory.
#include "archive/sfx_archive.h"

#include <cstring>
#include <memory>

#include "package/package.h"
#include "archive/sfx_format.h"
#include "signature/signature_block.h"
#include "signature/verify.h"

namespace sfx {
namespace {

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
    file.Seek(static_cast<int32_t>(next), 0);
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

Result ParseDirectory(CMFile& file, CSfxArchive& archive) {
  Result result = 0;
  bool badMainProgram = false;
  std::vector<uint8_t> mode;
  WalkChunks(file, [&](const char tag[4], uint32_t length) {
    if (IsTag(tag, kTagMainProgram)) {
      if (length != kMainProgramPayloadSize) {
        badMainProgram = true;
        return false;
      }
      archive.mainProgramOffset = ReadUInt32(file);
      archive.mainProgramLength = ReadUInt32(file);
      return true;
    }
    const bool text = IsTag(tag, kTagSetupName) || IsTag(tag, kTagCommandLine) || IsTag(tag, kTagMode);
    if (!text && !IsTag(tag, kTagList)) return true;
    BlockGuard block(file, file.GetBlock(length));
    if (!block) return true;
    if (IsTag(tag, kTagSetupName)) {
      archive.sfxName = PayloadText(block.get(), length);
    } else if (IsTag(tag, kTagCommandLine)) {
      archive.commandLineTemplate = PayloadText(block.get(), length);
    } else if (IsTag(tag, kTagMode)) {
      mode.assign(block.get(), block.get() + length);
    } else {
      CMFile list;
      if (list.Attach(block.get(), length)) result = ParseList(list, archive.files);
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
  uint8_t value[kSignatureValueSize] = {};
  SignatureKind kind = SignatureKind::RawSignature;
  uint32_t signedLength = 0;
  if (FindSignatureBlock(modulePath, value, kind, signedLength) != 0) return kErrorFileInvalid;
  const VerifyMode mode =
      kind == SignatureKind::TextDigest ? VerifyMode::DigestRequired : VerifyMode::SignatureRequired;
  if (VerifyFileSignature(mode, modulePath) != 0) return kErrorFileInvalid;
  if (kind == SignatureKind::TextSignature) return kErrorFileInvalid;
  const uint32_t end = kind == SignatureKind::TextDigest ? signedLength - kDigestTrailerGap : signedLength;

  if (!moduleFile.OpenRead(modulePath)) return kErrorFileNotFound;
  if (moduleFile.GetSize() < end || end < kTrailerSize) return kErrorFileInvalid;

  const uint32_t trailer = end - kTrailerSize;
  moduleFile.Seek(static_cast<int32_t>(trailer), 0);
  const uint32_t directoryOffset = ReadUInt32(moduleFile);
  char magic[kArchiveMagicSize] = {};
  if (!moduleFile.Read(magic, kArchiveMagicSize, nullptr) ||
      std::memcmp(magic, kArchiveMagic, kArchiveMagicSize) != 0) {
    return kErrorFileInvalid;
  }
  // A directory that would start behind the trailer is no directory; never
  // ask for a block of the wrapped-around length.
  if (directoryOffset > trailer) return kErrorFileInvalid;

  moduleFile.Seek(static_cast<int32_t>(directoryOffset), 0);
  const uint32_t stretchLength = trailer - directoryOffset;
  uint8_t* unpacked = nullptr;
  uint32_t unpackedSize = 0;
  {
    BlockGuard stretch(moduleFile, moduleFile.GetBlock(stretchLength));
    CMFile view;
    if (!view.Attach(stretch.get(), stretchLength)) return kErrorFileInvalid;
    const Result unpackResult = UnpackPackage(view, unpacked, unpackedSize);
    view.Close();
    if (unpackResult != 0) return kErrorFileInvalid;
  }
  std::unique_ptr<uint8_t[]> directory(unpacked);
  CMFile view;
  view.Attach(directory.get(), unpackedSize);  // an empty directory still gets its verdict
  return ParseDirectory(view, *this);
}

}  // namespace sfx
