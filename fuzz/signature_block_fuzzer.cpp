// The search for the signature or digest block at the end of a file: the
// input is the whole file. Checks that a block that is found lies inside the
// file where its form says it may, that FindSignatureBlock answers like the
// first of the three searches that hits, and that a miss writes nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fileobj/file_objects.h"
#include "fuzz_support.h"
#include "signature/signature_block.h"

using namespace sfx;

namespace {

constexpr uint8_t kUntouched = 0xA5;
// The text blocks' closing magic lies among the last 100 positions.
constexpr uint32_t kMaxBytesBehindTextBlock = kTextScanPositions - 1;

struct Hit {
  Result result = ERROR_SFX_SIGNATURE;
  uint8_t value[kSignatureValueSize];
  uint32_t signedLength = 0;
};

bool MagicAt(const uint8_t* data, size_t size, uint64_t at, const uint8_t* magic) {
  return at + kMagicSize <= size && std::memcmp(data + at, magic, kMagicSize) == 0;
}

void CheckRaw(const Hit& hit, const uint8_t* data, size_t size) {
  if (hit.result != kSuccess) return;
  const uint64_t start = hit.signedLength;
  SFX_FUZZ_CHECK(start + kRawSignatureBlockSize <= size);
  SFX_FUZZ_CHECK(MagicAt(data, size, start + kSignatureValueSize, kRawSignatureMagic));
  SFX_FUZZ_CHECK(std::memcmp(hit.value, data + start, kSignatureValueSize) == 0);
}

void CheckText(const Hit& hit, const uint8_t* data, size_t size, uint32_t blockSize,
               const uint8_t* magic) {
  if (hit.result != kSuccess) return;
  const uint64_t start = hit.signedLength;
  SFX_FUZZ_CHECK(start + blockSize <= size);
  SFX_FUZZ_CHECK(size - (start + blockSize) <= kMaxBytesBehindTextBlock);
  SFX_FUZZ_CHECK(MagicAt(data, size, start, magic));
  SFX_FUZZ_CHECK(MagicAt(data, size, start + blockSize - kMagicSize, magic));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile scratch("signature_block");
  const char16_t* path = scratch.Write(data, size);

  Hit raw, text, digest;
  {
    CUFile file;
    SFX_FUZZ_CHECK(file.OpenRead(path));
    for (Hit* hit : {&raw, &text, &digest})
      std::memset(hit->value, kUntouched, kSignatureValueSize);
    raw.result = LocateRawSignature(file, raw.value, raw.signedLength);
    text.result = LocateTextBlock(file, kTextSignatureForm, text.value, text.signedLength);
    digest.result = LocateTextBlock(file, kTextDigestForm, digest.value, digest.signedLength);
  }
  for (const Hit* hit : {&raw, &text, &digest}) {
    SFX_FUZZ_CHECK(hit->result == kSuccess || hit->result == ERROR_SFX_SIGNATURE);
  }
  CheckRaw(raw, data, size);
  CheckText(text, data, size, kTextSignatureBlockSize, kTextSignatureMagic);
  CheckText(digest, data, size, kTextDigestBlockSize, kTextDigestMagic);
  for (uint32_t i = kDigestSize; i < kSignatureValueSize; ++i)
    SFX_FUZZ_CHECK(digest.value[i] == kUntouched);

  uint8_t value[kSignatureValueSize];
  std::memset(value, kUntouched, sizeof value);
  SignatureKind kind = static_cast<SignatureKind>(0xFFFFFFFFu);
  uint32_t signedLength = 0xFFFFFFFFu;
  const Result found = FindSignatureBlock(path, value, kind, signedLength);

  const Hit* first = raw.result == kSuccess      ? &raw
                     : text.result == kSuccess   ? &text
                     : digest.result == kSuccess ? &digest
                                                 : nullptr;
  if (first == nullptr) {
    SFX_FUZZ_CHECK(found == ERROR_SFX_SIGNATURE);
    SFX_FUZZ_CHECK(kind == static_cast<SignatureKind>(0xFFFFFFFFu) && signedLength == 0xFFFFFFFFu);
    for (uint8_t byte : value) SFX_FUZZ_CHECK(byte == kUntouched);
    return 0;
  }
  SFX_FUZZ_CHECK(found == kSuccess);
  const SignatureKind expected = first == &raw    ? SignatureKind::RawSignature
                                 : first == &text ? SignatureKind::TextSignature
                                                  : SignatureKind::TextDigest;
  SFX_FUZZ_CHECK(kind == expected);
  SFX_FUZZ_CHECK(signedLength == first->signedLength);
  SFX_FUZZ_CHECK(std::memcmp(value, first->value, kSignatureValueSize) == 0);
  return 0;
}
