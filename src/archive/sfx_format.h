// The self-extract archive's on-disk format: the trailer in front of the
// file's block, and the directory's chunk streams. Shared by the reader and
// by the packaging side that writes archives.
//
// Layout of a setup file, from the start:
//   the executable image (ending with its own raw signature block)
//   the stored files, back to back, each as it lands on disk
//   the directory package (zlib or LZMA), then its own raw signature block
//   the trailer: directory offset D (4 bytes) and "KVXsetupSelfExt2"
//   [2 bytes, only in front of a text digest block]
//   the file's signature or digest block, covering everything in front
//   [the platform's certificate table]
//
// Directory chunk: tag (4 ASCII bytes), payload length L (4 bytes, LE), L
// bytes of payload. Top level: "MODE" (exactly "extract"), "SFXN", "CMDL",
// "CMDP" (offset, length of the main program's package), "LIST" (a chunk
// stream of "FILE" chunks, each holding "NAME" and "PTRL": offset, length,
// time in seconds since 1970 UTC). Texts are single bytes, each widened to
// the UTF-16 code unit of the same value; a text ends at its first zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/little_endian.h"

namespace sfx {

constexpr uint32_t kTrailerSize = 20;
constexpr uint32_t kArchiveMagicSize = 16;
inline constexpr char kArchiveMagic[kArchiveMagicSize + 1] = "KVXsetupSelfExt2";
// Bytes between the trailer and a text digest block.
constexpr uint32_t kDigestTrailerGap = 2;

constexpr uint32_t kChunkHeaderSize = 8;
inline constexpr char kTagMode[] = "MODE";
inline constexpr char kTagSetupName[] = "SFXN";
inline constexpr char kTagCommandLine[] = "CMDL";
inline constexpr char kTagMainProgram[] = "CMDP";
inline constexpr char kTagList[] = "LIST";
inline constexpr char kTagFile[] = "FILE";
inline constexpr char kTagName[] = "NAME";
inline constexpr char kTagPointer[] = "PTRL";
inline constexpr char kArchiveMode[] = "extract";
constexpr uint32_t kMainProgramPayloadSize = 8;  // "CMDP": offset, length
constexpr uint32_t kPointerPayloadSize = 12;     // "PTRL": offset, length, time

// True when `name` is a plain file name that can only land inside the
// folder it is joined to: not empty, no "\\", "/", ":" or zero, not "." or
// "..", not ending in a dot or a blank, and not a reserved device name (CON,
// PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9 and COM or LPT with a
// superscript 1-3, with or without an extension, any case).
bool IsSafeStoredName(const std::u16string& name);

// Writing side -------------------------------------------------------------

// Appends one chunk: `tag` (4 characters), the payload's length, the payload.
void AppendChunk(std::vector<uint8_t>& out, const char* tag, const std::vector<uint8_t>& payload);

// The single-byte form of a text: each code unit must be below 256; returns
// false for one that is not.
bool TextPayload(const std::u16string& text, std::vector<uint8_t>& payload);

}  // namespace sfx
