/*
 * Reads a setup's PE header and certificate table on a file that is already open, and relates them
 * to the raw signature block the reader found. InspectCodeSignature fills a CodeSignatureInfo
 * whose rawBlock and padding say where that block stands beside the table. WhyRawBlockHidden then
 * looks at the bytes in front of the table to explain why the stub misses the block. Both read
 * through ReadAt, which takes a whole range or nothing.
 */
#include "sfxpack/code_signature.h"

#include <cstring>
#include <vector>

#include "common/little_endian.h"
#include "sfxpack/texts.h"
#include "signature/signature_block.h"

namespace sfx::pack {
namespace {

// How far in front of the table a raw block is looked for, to say why the
// stub misses it.
constexpr uint32_t kMostGapLooked = 4096;

// Reads `size` bytes at `offset` of `file`, all or nothing.
bool ReadAt(CUFile& file, uint64_t offset, uint8_t* bytes, size_t size) {
  // The file object seeks with a 32-bit position, so a range ending past 0xFFFFFFFF is refused. A
  // seek that lands anywhere else also fails the read.
  if (offset + size > 0xFFFFFFFFull) return false;
  if (file.Seek(static_cast<int32_t>(static_cast<uint32_t>(offset)), kSeekFromStart) !=
      static_cast<uint32_t>(offset))
    return false;
  uint32_t got = 0;
  return file.Read(bytes, static_cast<uint32_t>(size), &got) && got == size;
}

// Why a read of `file` failed, in the host's words. The file objects give
// kErrorCallNotImplemented when the file simply ended.
std::string ReadError(const CUFile& file) {
  return file.lastError != kSuccess && file.lastError != kErrorCallNotImplemented
             ? SystemErrorText(file.lastError)
             : "the file ended early (did it change meanwhile?)";
}

}  // namespace

PackResult InspectCodeSignature(CUFile& file, const std::u16string& path, const SetupInfo& info,
                                CodeSignatureInfo& code) {
  // Resets every field first, so an early return leaves the fields not yet reached at their
  // defaults.
  code = CodeSignatureInfo{};
  std::vector<uint8_t> head(
      static_cast<size_t>(info.fileSize < kPeHeaderReadSize ? info.fileSize : kPeHeaderReadSize));
  if (!ReadAt(file, 0, head.data(), head.size())) return CannotRead(path, ReadError(file));
  PeHeader header;
  std::string why;
  code.pe = ReadPeHeader(head.data(), head.size(), header, why);
  // A missing PE header is not a read failure: the result is ok, with pe false and nothing else
  // set.
  if (!code.pe) return {};
  code.present = header.certificateOffset != 0;
  code.offset = header.certificateOffset;
  code.size = header.certificateSize;
  const uint64_t end = uint64_t{code.offset} + code.size;
  code.endsFile = code.present && end == info.fileSize;
  // The entry is read only when the table lies inside the file and is large enough for its header.
  // wellFormed needs a length beyond the header and within the table, plus the expected revision
  // and the PKCS#7 type.
  if (code.present && end <= info.fileSize && code.size >= kCertificateHeaderSize) {
    uint8_t entry[kCertificateHeaderSize];
    if (!ReadAt(file, code.offset, entry, sizeof entry)) return CannotRead(path, ReadError(file));
    const uint32_t length = GetUInt32(entry);
    code.wellFormed = length > kCertificateHeaderSize && length <= code.size &&
                      GetUInt16(entry + 4) == kCertificateRevision &&
                      GetUInt16(entry + 6) == kCertificateTypePkcs7;
  }
  if (info.blockFound && info.kind == SignatureKind::RawSignature) {
    // For example, a block ending at 5000 in a 5000-byte file is at the end. With a table at 5008,
    // the block stands before it with padding 8; in any other case rawBlock keeps its reset value.
    const uint64_t blockEnd = uint64_t{info.signedLength} + kRawSignatureBlockSize;
    if (blockEnd == info.fileSize) {
      code.rawBlock = CodeSignatureInfo::RawBlock::kAtEnd;
    } else if (code.present && blockEnd <= code.offset) {
      code.rawBlock = CodeSignatureInfo::RawBlock::kBeforeTable;
      code.padding = static_cast<uint32_t>(code.offset - blockEnd);
    }
  }
  return {};
}

std::string WhyRawBlockHidden(CUFile& file, const CodeSignatureInfo& code) {
  if (!code.present || code.offset < kRawSignatureBlockSize) return {};
  // Looks back over at most kMostGapLooked bytes plus the magic, or back to the file's start when
  // the table is nearer; a table at 100 reads bytes 0..99.
  const uint32_t span =
      code.offset < kMostGapLooked + kMagicSize ? code.offset : kMostGapLooked + kMagicSize;
  std::vector<uint8_t> before(span);
  if (!ReadAt(file, code.offset - span, before.data(), before.size())) {
    return "the certificate-table entry points past the end of the file";
  }
  uint32_t zeros = 0;
  while (zeros + kMagicSize < span && before[span - 1 - zeros] == 0) ++zeros;
  const uint8_t* magic = before.data() + span - zeros - kMagicSize;
  if (std::memcmp(magic, kRawSignatureMagic, kMagicSize) == 0) {
    return "its raw signature block stands " + std::to_string(zeros) +
           " zero bytes in front of the certificate table at " + std::to_string(code.offset) +
           ", and the stub steps back over at most 7";
  }
  return "the certificate table at " + std::to_string(code.offset) +
         " hides the file's end, and no raw signature block stands in front of it (at most 7 zero "
         "bytes between)";
}

}  // namespace sfx::pack
