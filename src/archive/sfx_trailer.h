// The archive trailer: 20 bytes in front of the file's block (or in front of
// the two bytes before a text digest block) that name where the directory
// starts.
#pragma once

#include <cstdint>

#include "fileobj/file_objects.h"
#include "signature/signature_block.h"

namespace sfx {

struct ArchiveTrailer {
  uint32_t end = 0;              // where the trailer ends
  uint32_t offset = 0;           // where its 20 bytes start
  uint32_t directoryOffset = 0;  // D: where the directory package starts
  uint32_t directoryLength = 0;  // the stretch from D up to the trailer
};

// Why there is no usable trailer.
enum class TrailerFault {
  kNone,
  kNoArchiveBlock,   // a text signature block: such a file carries no archive
  kNoRoom,           // the file is shorter than the trailer's end, or the end lies below 20
  kNoMagic,          // the 16 bytes after D are not "KVXsetupSelfExt2"
  kDirectoryBehind,  // D lies behind the trailer's start
};

// Reads the trailer of `file` in front of `block`, the block found on it:
// it ends at the signed length for a raw signature block and two bytes
// before it for a text digest block. Fills `trailer` as far as it got
// (`end` and `offset` from kNoMagic on, `directoryOffset` from
// kDirectoryBehind on) and returns what was wrong, or kNone. Moves the
// position and leaves it anywhere.
TrailerFault ReadArchiveTrailer(CGenFile& file, const SignatureBlock& block,
                                ArchiveTrailer& trailer);

}  // namespace sfx
