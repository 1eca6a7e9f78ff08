/*
 * Feeds bytes to MD5 either directly or, for text kinds, filtered into a 4096-byte buffer that is
 * hashed whenever it fills and once more in Finish.
 */
#include "signature/range_digest.h"

namespace sfx {

RangeDigest::RangeDigest(SignatureKind kind)
    : printableOnly_(kind != SignatureKind::RawSignature) {}

void RangeDigest::Update(const uint8_t* data, size_t length) {
  if (!printableOnly_) {
    md5_.Update(data, length);
    return;
  }
  for (size_t i = 0; i < length; ++i) {
    const uint8_t byte = data[i];
    // The unsigned subtraction wraps: 0x0A gives 0xEA, not below 0x60, and is dropped, while 0x7F
    // gives 0x5F and is kept.
    chunk_[fill_] = byte;
    // 0x20 .. 0x7F stay; everything else is overwritten by the next byte.
    fill_ += static_cast<uint8_t>(byte - 0x20) < 0x60 ? 1 : 0;
    if (fill_ == sizeof chunk_) {
      md5_.Update(chunk_, fill_);
      fill_ = 0;
    }
  }
}

void RangeDigest::Finish(uint8_t digest[kDigestSize]) {
  if (fill_ != 0) md5_.Update(chunk_, fill_);
  fill_ = 0;
  md5_.Final(digest);
}

}  // namespace sfx
