// MD5 of the range that a block covers, fed piece by piece: every byte
// (raw signature blocks) or only the printable bytes 0x20 to 0x7F (text
// signature and text digest blocks). The verification streams files through
// it; the signing side and the packaging tool use it to digest data they
// write or hold in memory.
#pragma once

#ifndef CRYPTOPP_ENABLE_NAMESPACE_WEAK
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1  // MD5 lives in CryptoPP::Weak
#endif
#include <cryptopp/md5.h>

#include <cstddef>
#include <cstdint>

#include "signature/signature_block.h"

namespace sfx {

class RangeDigest {
 public:
  // The bytes a block of `kind` covers: all of them for RawSignature, the
  // printable ones for TextSignature and TextDigest.
  explicit RangeDigest(SignatureKind kind);

  void Update(const uint8_t* data, size_t length);

  // Writes the 16-byte digest of everything fed so far and starts over.
  void Finish(uint8_t digest[kDigestSize]);

 private:
  bool printableOnly_;
  size_t fill_ = 0;
  uint8_t chunk_[4096];  // printable bytes waiting for the hash
  CryptoPP::Weak::MD5 md5_;
};

}  // namespace sfx
