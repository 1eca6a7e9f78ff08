// The few fields of a PE image's header that code signing touches: the
// checksum, the certificate-table entry (data directory 4) and the
// attribute certificate table it points to.
//
// A code signature's image hash leaves out the checksum, the
// certificate-table entry and the table itself, and covers everything else,
// including a raw signature block in front of the table and the zero bytes
// that align the table to 8 bytes. The stub's raw signature covers the
// header, so both fields must hold their final values before the raw block
// is made (see code_signing.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sfx::pack {

// WIN_CERTIFICATE: a 32-bit length (header included), revision 0x0200 and
// type 2 (PKCS#7 signed data); entries are 8-byte aligned.
constexpr uint32_t kCertificateHeaderSize = 8;
constexpr uint16_t kCertificateRevision = 0x0200;
constexpr uint16_t kCertificateTypePkcs7 = 0x0002;
constexpr uint32_t kCertificateAlignment = 8;
// How many bytes of the file's start ReadPeHeader needs at most.
constexpr size_t kPeHeaderReadSize = 64 * 1024;

struct PeHeader {
  uint32_t checksumField = 0;          // file offset of the 32-bit checksum
  uint32_t certificateEntryField = 0;  // file offset of the entry: table offset, then size
  uint32_t certificateOffset = 0;      // the entry's values; 0 and 0 when unsigned
  uint32_t certificateSize = 0;
};

// Reads the header from the first `size` bytes of a file (at most
// kPeHeaderReadSize are needed). Returns false with `why` (one phrase) when
// it is not a PE image with a certificate-table entry where the stub reads
// it: the stub takes the 64-bit layout from the machine field alone, so an
// optional header whose own magic disagrees with it is refused too.
bool ReadPeHeader(const uint8_t* bytes, size_t size, PeHeader& header, std::string& why);

// What a Windows program's header says: whether it has one at all (MZ and a
// PE signature with a file and optional header), its machine and its
// subsystem.
struct ProgramKind {
  bool windows = false;
  bool x86 = false;  // machine i386 with a 32-bit optional header
  bool gui = false;  // subsystem 2, Windows GUI
};
ProgramKind ReadProgramKind(const uint8_t* bytes, size_t size);

// Writes the checksum and the certificate-table entry into `bytes`, which
// hold the file from `start` on (`size` bytes); fields outside that window
// are left alone, so a file can be patched piece by piece.
void PatchPeHeader(const PeHeader& header, uint32_t checksum, uint32_t tableOffset,
                   uint32_t tableSize, uint64_t start, uint8_t* bytes, size_t size);

// Zero bytes that put a table behind `length` bytes on an 8-byte boundary.
inline uint32_t CertificatePadding(uint64_t length) {
  return static_cast<uint32_t>((kCertificateAlignment - length % kCertificateAlignment) %
                               kCertificateAlignment);
}

// What `verify` tells of a setup's code signature.
struct CodeSignatureInfo {
  bool pe = false;       // a PE header with a certificate-table entry
  bool present = false;  // a nonzero entry
  uint32_t offset = 0;
  uint32_t size = 0;
  bool endsFile = false;    // the table ends where the file ends
  bool wellFormed = false;  // in the file, led by a PKCS#7 WIN_CERTIFICATE that fits
  // Where the raw block stands, as the stub's search found it.
  enum class RawBlock { kNone, kAtEnd, kBeforeTable } rawBlock = RawBlock::kNone;
  uint32_t padding = 0;  // kBeforeTable: zero bytes between block and table
};

}  // namespace sfx::pack
