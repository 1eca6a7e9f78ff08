#include "signature/signature_block.h"

#include <cstdlib>
#include <cstring>

namespace sfx {

const uint8_t kRawSignatureMagic[kMagicSize] = {'K', 'V', 'X', 'S', 'i', 'g', 'n', 'd'};
const uint8_t kTextSignatureMagic[kMagicSize] = {'K', 'V', 'X', 'S', 'i', 'g', 'n', 'A'};
const uint8_t kTextDigestMagic[kMagicSize] = {'K', 'V', 'X', '_', 'M', 'D', '5', 'a'};

namespace {

// Fields of the PE header, relative to the "PE\0\0" signature at H.
constexpr uint16_t kMzLetters = 0x5A4D;  // "MZ"
constexpr uint16_t kZmLetters = 0x4D5A;  // "ZM"
constexpr uint32_t kNewHeaderOffsetField = 0x3C;
constexpr uint8_t kPeSignature[4] = {'P', 'E', 0, 0};
constexpr uint32_t kMachineField = 4;
constexpr uint32_t kOptionalHeaderSizeField = 20;
constexpr uint16_t kMachineIa64 = 0x0200;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMinOptionalHeaderSize = 96;
constexpr uint32_t kDirectoryCountField32 = 116;
constexpr uint32_t kDirectoryCountField64 = 132;
constexpr uint32_t kCertificateEntryField32 = 152;
constexpr uint32_t kCertificateEntryField64 = 168;
constexpr uint32_t kCertificateDirectoryIndex = 4;
constexpr uint32_t kMaxAlignmentZeros = 7;

constexpr int32_t kMaxSeek = 0x7FFFFFFF;

// Positions the file at `offset`, which may lie beyond 2 GiB where one
// signed 32-bit seek from the start cannot reach.
bool SeekTo(CGenFile& file, uint32_t offset) {
  if (offset <= static_cast<uint32_t>(kMaxSeek))
    return file.Seek(static_cast<int32_t>(offset), kSeekFromStart) == offset;
  if (file.Seek(kMaxSeek, kSeekFromStart) != static_cast<uint32_t>(kMaxSeek)) return false;
  return file.Seek(static_cast<int32_t>(offset - static_cast<uint32_t>(kMaxSeek)),
                   kSeekFromCurrent) == offset;
}

// Reads `count` bytes at `offset`. False when they do not all lie inside
// the file or the read fails: the caller counts that as a mismatch.
bool ReadAt(CGenFile& file, uint64_t offset, void* out, uint32_t count) {
  const uint64_t size = file.GetSize();
  if (offset > size || count > size - offset) return false;
  if (!SeekTo(file, static_cast<uint32_t>(offset))) return false;
  return file.Read(out, count, nullptr);
}

// A little-endian field of 2 or 4 bytes at `offset`, through the file
// objects' readers once the field is known to lie inside the file.
bool ReadField16(CGenFile& file, uint64_t offset, uint16_t& value) {
  const uint64_t size = file.GetSize();
  if (offset > size || size - offset < 2 || !SeekTo(file, static_cast<uint32_t>(offset)))
    return false;
  value = ReadUInt16(file);
  return true;
}

bool ReadField32(CGenFile& file, uint64_t offset, uint32_t& value) {
  const uint64_t size = file.GetSize();
  if (offset > size || size - offset < 4 || !SeekTo(file, static_cast<uint32_t>(offset)))
    return false;
  value = ReadUInt32(file);
  return true;
}

bool MagicAt(CGenFile& file, uint64_t offset, const uint8_t* magic) {
  uint8_t bytes[kMagicSize];
  return ReadAt(file, offset, bytes, kMagicSize) && std::memcmp(bytes, magic, kMagicSize) == 0;
}

// Walks the PE header to the certificate table and returns in `magicAt`
// where the closing magic of a raw signature block in front of it would
// start. False for anything that is not such a file.
bool FindMagicBeforeCertificates(CGenFile& file, uint32_t& magicAt) {
  uint16_t letters = 0;
  if (!ReadField16(file, 0, letters) || (letters != kMzLetters && letters != kZmLetters))
    return false;
  uint32_t header = 0;
  if (!ReadField32(file, kNewHeaderOffsetField, header)) return false;
  uint8_t signature[sizeof kPeSignature];
  if (!ReadAt(file, header, signature, sizeof signature) ||
      std::memcmp(signature, kPeSignature, sizeof signature) != 0) {
    return false;
  }
  uint16_t machine = 0;
  if (!ReadField16(file, uint64_t{header} + kMachineField, machine)) return false;
  const bool wide = machine == kMachineIa64 || machine == kMachineAmd64;
  uint16_t optionalSize = 0;
  if (!ReadField16(file, uint64_t{header} + kOptionalHeaderSizeField, optionalSize) ||
      optionalSize < kMinOptionalHeaderSize) {
    return false;
  }
  uint32_t directories = 0;
  if (!ReadField32(file,
                   uint64_t{header} + (wide ? kDirectoryCountField64 : kDirectoryCountField32),
                   directories) ||
      directories < kCertificateDirectoryIndex) {
    return false;
  }
  uint32_t table = 0;
  if (!ReadField32(file,
                   uint64_t{header} + (wide ? kCertificateEntryField64 : kCertificateEntryField32),
                   table) ||
      table == 0) {
    return false;
  }
  if (table > kMaxAlignmentZeros) {
    for (uint32_t i = 0; i < kMaxAlignmentZeros; ++i) {
      uint8_t byte = 0xFF;
      if (!ReadAt(file, table - 1, &byte, 1) || byte != 0) break;
      --table;
    }
  }
  if (table < kRawSignatureBlockSize) return false;
  magicAt = table - kMagicSize;
  return MagicAt(file, magicAt, kRawSignatureMagic);
}

// Scans the positions size-8, size-9, ... (at most kTextScanPositions, never
// position 0) for `magic`. The `stopAt`-th match ends the scan and is the
// answer; with fewer matches the first (highest) one is. False without any.
bool ScanForClosingMagic(CGenFile& file, const uint8_t* magic, uint32_t stopAt, uint32_t& found) {
  const uint32_t size = file.GetSize();
  if (size < kMagicSize) return false;
  const uint32_t highest = size - kMagicSize;
  if (highest == 0) return false;
  const uint32_t lowest = highest >= kTextScanPositions ? highest - (kTextScanPositions - 1) : 1;
  // One read of the whole window instead of one per position.
  uint8_t window[kTextScanPositions - 1 + kMagicSize];
  const uint32_t windowSize = size - lowest;
  if (!ReadAt(file, lowest, window, windowSize)) return false;
  uint32_t matches = 0;
  for (uint32_t at = highest;; --at) {
    if (std::memcmp(window + (at - lowest), magic, kMagicSize) == 0) {
      if (++matches == 1 || matches == stopAt) found = at;
      if (matches == stopAt) break;
    }
    if (at == lowest) break;
  }
  return matches != 0;
}

}  // namespace

void DecodeHexPairs(const uint8_t* text, uint32_t count, uint8_t* out) {
  for (uint32_t i = 0; i < count; ++i) {
    const char pair[3] = {static_cast<char>(text[2 * i]), static_cast<char>(text[2 * i + 1]), 0};
    out[i] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16) & 0xFF);
  }
}

Result LocateRawSignature(CGenFile& file, uint8_t value[kSignatureValueSize],
                          uint32_t& signedLength) {
  const uint32_t size = file.GetSize();
  if (size < kRawSignatureBlockSize) return ERROR_SFX_SIGNATURE;
  uint32_t magicAt = size - kMagicSize;
  if (!MagicAt(file, magicAt, kRawSignatureMagic) && !FindMagicBeforeCertificates(file, magicAt)) {
    return ERROR_SFX_SIGNATURE;
  }
  uint8_t bytes[kSignatureValueSize];
  const uint32_t start = magicAt - kSignatureValueSize;
  if (!ReadAt(file, start, bytes, sizeof bytes)) return ERROR_SFX_SIGNATURE;
  std::memcpy(value, bytes, sizeof bytes);
  signedLength = start;
  return kSuccess;
}

const TextBlockForm kTextSignatureForm = {kTextSignatureMagic, kTextSignatureBlockSize,
                                          kSignatureValueSize, 3};
const TextBlockForm kTextDigestForm = {kTextDigestMagic, kTextDigestBlockSize, kDigestSize, 1};

Result LocateTextBlock(CGenFile& file, const TextBlockForm& form,
                       uint8_t value[kSignatureValueSize], uint32_t& signedLength) {
  uint32_t closing = 0;
  if (!ScanForClosingMagic(file, form.magic, form.closingMatch, closing))
    return ERROR_SFX_SIGNATURE;
  const uint32_t closeOffset = form.blockSize - kMagicSize;  // closing magic, from the block start
  if (closing < closeOffset) return ERROR_SFX_SIGNATURE;
  const uint32_t start = closing - closeOffset;
  uint8_t block[kTextSignatureBlockSize];  // the larger of the two forms
  if (form.blockSize > sizeof block || !ReadAt(file, start, block, form.blockSize) ||
      std::memcmp(block, form.magic, kMagicSize) != 0) {
    return ERROR_SFX_SIGNATURE;
  }
  DecodeHexPairs(block + kMagicSize, form.valueSize, value);
  signedLength = start;
  return kSuccess;
}

Result FindSignatureBlock(CGenFile& file, SignatureBlock& block) {
  SignatureBlock found = block;
  if (LocateRawSignature(file, found.value, found.signedLength) == kSuccess) {
    found.kind = SignatureKind::RawSignature;
  } else if (LocateTextBlock(file, kTextSignatureForm, found.value, found.signedLength) ==
             kSuccess) {
    found.kind = SignatureKind::TextSignature;
  } else if (LocateTextBlock(file, kTextDigestForm, found.value, found.signedLength) == kSuccess) {
    found.kind = SignatureKind::TextDigest;
  } else {
    return ERROR_SFX_SIGNATURE;
  }
  block = found;
  return kSuccess;
}

Result FindSignatureBlock(const char16_t* path, uint8_t value[kSignatureValueSize],
                          SignatureKind& kind, uint32_t& signedLength) {
  CUFile file;
  if (!file.OpenRead(path)) return file.lastError;
  SignatureBlock block;
  std::memcpy(block.value, value, kSignatureValueSize);
  const Result result = FindSignatureBlock(file, block);
  file.Close();
  if (result != kSuccess) return result;
  std::memcpy(value, block.value, kSignatureValueSize);
  kind = block.kind;
  signedLength = block.signedLength;
  return kSuccess;
}

}  // namespace sfx
