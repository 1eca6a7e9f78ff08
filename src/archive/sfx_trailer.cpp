#include "archive/sfx_trailer.h"

#include <cstring>

#include "archive/sfx_format.h"

namespace sfx {

TrailerFault ReadArchiveTrailer(CGenFile& file, const SignatureBlock& block,
                                ArchiveTrailer& trailer) {
  uint32_t end = block.signedLength;
  switch (block.kind) {
    case SignatureKind::RawSignature:
      break;
    case SignatureKind::TextDigest:
      // A signed length below the gap leaves no room: the end would wrap.
      if (end < kDigestTrailerGap) return TrailerFault::kNoRoom;
      end -= kDigestTrailerGap;
      break;
    case SignatureKind::TextSignature:
      return TrailerFault::kNoArchiveBlock;
  }
  if (file.GetSize() < end || end < kTrailerSize) return TrailerFault::kNoRoom;
  trailer.end = end;
  trailer.offset = end - kTrailerSize;

  file.Seek(static_cast<int32_t>(trailer.offset), kSeekFromStart);
  const uint32_t directoryOffset = ReadUInt32(file);
  char magic[kArchiveMagicSize] = {};
  if (!file.Read(magic, kArchiveMagicSize, nullptr) ||
      std::memcmp(magic, kArchiveMagic, kArchiveMagicSize) != 0) {
    return TrailerFault::kNoMagic;
  }
  trailer.directoryOffset = directoryOffset;
  // A directory that would start behind the trailer is no directory; never
  // ask for a block of the wrapped-around length.
  if (directoryOffset > trailer.offset) return TrailerFault::kDirectoryBehind;
  trailer.directoryLength = trailer.offset - directoryOffset;
  return TrailerFault::kNone;
}

}  // namespace sfx
