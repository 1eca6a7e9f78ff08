// Verification of a whole file in both modes: the input is the file. A file
// passes at most one mode, and only the mode that accepts the kind of block
// the search finds in it.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "signature/signature_block.h"
#include "signature/verify.h"

using namespace sfx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile scratch("verify");
  const char16_t* path = scratch.Write(data, size);

  const Result signature = VerifyFileSignature(VerifyMode::SignatureRequired, path);
  const Result digest = VerifyFileSignature(VerifyMode::DigestRequired, path);
  for (Result r : {signature, digest}) {
    SFX_FUZZ_CHECK(r == kSuccess || r == ERROR_SFX_SIGNATURE || r == ERROR_SFX_DATA);
  }
  if (signature != kSuccess && digest != kSuccess) return 0;

  uint8_t value[kSignatureValueSize] = {};
  SignatureKind kind = SignatureKind::RawSignature;
  uint32_t signedLength = 0;
  SFX_FUZZ_CHECK(FindSignatureBlock(path, value, kind, signedLength) == kSuccess);
  if (signature == kSuccess) {
    SFX_FUZZ_CHECK(digest != kSuccess);
    SFX_FUZZ_CHECK(kind == SignatureKind::RawSignature || kind == SignatureKind::TextSignature);
  } else {
    SFX_FUZZ_CHECK(kind == SignatureKind::TextDigest);
  }
  return 0;
}
