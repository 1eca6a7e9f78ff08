/*
 * Reads and patches the PE header fields that signing touches, checking every offset against the
 * bytes given. ReadProgramKind only classifies a program. ReadPeHeader records the file offsets of
 * the checksum and of certificate-table entry 4, together with the entry's current values.
 * PatchPeHeader later writes new values at those offsets through PatchUInt32, which can patch a
 * file supplied in windows.
 */
#include "sfxpack/pe_image.h"

#include <cstring>

#include "common/little_endian.h"

namespace sfx::pack {
namespace {

// Offset of the 32-bit field that holds the file offset of the "PE\0\0" signature.
constexpr uint32_t kNewHeaderOffsetField = 0x3C;
constexpr uint32_t kFileHeaderSize = 24;  // "PE\0\0" and the COFF file header
constexpr uint16_t kOptionalMagic32 = 0x10B;
constexpr uint16_t kOptionalMagic64 = 0x20B;
// The checksum sits at the same optional-header offset in both the 32-bit and 64-bit layouts.
constexpr uint32_t kChecksumInOptional = 64;
// Offsets in the optional header of the directory count and of entry 4.
constexpr uint32_t kDirectoryCount32 = 92, kCertificateEntry32 = 128;
constexpr uint32_t kDirectoryCount64 = 108, kCertificateEntry64 = 144;
constexpr uint32_t kCertificateDirectory = 4;

void PatchUInt32(uint32_t field, uint32_t value, uint64_t start, uint8_t* bytes, size_t size) {
  uint8_t encoded[4];
  PutUInt32(encoded, value);
  for (uint32_t i = 0; i < 4; ++i) {
    const uint64_t at = uint64_t{field} + i;
    // A byte is written only if it falls in [start, start + size), so a field split across two
    // windows is completed over two calls. For example, field 0x98 with start 0x9A gets only its
    // last two bytes.
    if (at >= start && at - start < size) bytes[at - start] = encoded[i];
  }
}

}  // namespace

ProgramKind ReadProgramKind(const uint8_t* bytes, size_t size) {
  constexpr uint32_t kSubsystemInOptional = 68;
  constexpr uint16_t kMachineI386 = 0x014C;
  constexpr uint16_t kSubsystemWindowsGui = 2;
  ProgramKind kind;
  if (size < 0x40 || GetUInt16(bytes) != 0x5A4D) return kind;
  const uint32_t pe = GetUInt32(bytes + kNewHeaderOffsetField);
  // pe > size is tested before size - pe so the subtraction cannot wrap. size - optional below is
  // safe for the same reason, since at least 24 bytes follow pe.
  if (pe > size || size - pe < kFileHeaderSize || std::memcmp(bytes + pe, "PE\0\0", 4) != 0)
    return kind;
  const uint16_t optionalSize = GetUInt16(bytes + pe + 20);
  const uint32_t optional = pe + kFileHeaderSize;
  if (optionalSize < kSubsystemInOptional + 2 || size - optional < optionalSize) return kind;
  // Set only once the headers are in bounds. x86 also needs the machine and the 32-bit magic to
  // agree.
  kind.windows = true;
  kind.x86 =
      GetUInt16(bytes + pe + 4) == kMachineI386 && GetUInt16(bytes + optional) == kOptionalMagic32;
  kind.gui = GetUInt16(bytes + optional + kSubsystemInOptional) == kSubsystemWindowsGui;
  return kind;
}

bool ReadPeHeader(const uint8_t* bytes, size_t size, PeHeader& header, std::string& why) {
  // Set in advance so every early return below carries a reason; it is cleared on success.
  why = "it is not a Windows program (no PE header)";
  if (size < 0x40) return false;
  const uint16_t mz = GetUInt16(bytes);
  if (mz != 0x5A4D && mz != 0x4D5A) return false;
  const uint32_t pe = GetUInt32(bytes + kNewHeaderOffsetField);
  if (pe > size || size - pe < kFileHeaderSize || std::memcmp(bytes + pe, "PE\0\0", 4) != 0)
    return false;
  const uint16_t machine = GetUInt16(bytes + pe + 4);
  const uint16_t optionalSize = GetUInt16(bytes + pe + 20);
  const uint32_t optional = pe + kFileHeaderSize;
  if (optionalSize < 2 || size - optional < optionalSize) return false;
  const uint16_t magic = GetUInt16(bytes + optional);
  const bool wide = magic == kOptionalMagic64;
  if (magic != kOptionalMagic32 && !wide) {
    why = "its optional header has an unknown magic";
    return false;
  }
  // 0x8664 and 0x0200 are the machine values taken as the 64-bit layout; a magic on the other side
  // is refused.
  if (wide != (machine == 0x8664 || machine == 0x0200)) {
    why =
        "its optional header's magic does not match its machine, so the stub would read the "
        "certificate-table "
        "entry elsewhere";
    return false;
  }
  const uint32_t countField = wide ? kDirectoryCount64 : kDirectoryCount32;
  const uint32_t entryField = wide ? kCertificateEntry64 : kCertificateEntry32;
  if (optionalSize < entryField + 8 ||
      GetUInt32(bytes + optional + countField) <= kCertificateDirectory) {
    why = "its header has no certificate-table entry";
    return false;
  }
  // Stored as file offsets. With pe at 0x80 the optional header starts at 0x98, so a 32-bit image
  // has its checksum at 0xD8 and its entry at 0x118.
  header.checksumField = optional + kChecksumInOptional;
  header.certificateEntryField = optional + entryField;
  header.certificateOffset = GetUInt32(bytes + header.certificateEntryField);
  header.certificateSize = GetUInt32(bytes + header.certificateEntryField + 4);
  why.clear();
  return true;
}

void PatchPeHeader(const PeHeader& header, uint32_t checksum, uint32_t tableOffset,
                   uint32_t tableSize, uint64_t start, uint8_t* bytes, size_t size) {
  PatchUInt32(header.checksumField, checksum, start, bytes, size);
  PatchUInt32(header.certificateEntryField, tableOffset, start, bytes, size);
  PatchUInt32(header.certificateEntryField + 4, tableSize, start, bytes, size);
}

}  // namespace sfx::pack
