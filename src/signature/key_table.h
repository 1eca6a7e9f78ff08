// The four DSA public keys that the stub accepts, in key slots 0 to 3.
//
// The table is generated at build time from the PEM files named by the
// CMake setting SFX_PUBLIC_KEYS (cmake/KeyTable.cmake); by default these are
// the demo keys in keys/demo. Each slot is a complete key set of its own.
#pragma once

#include <cstdint>

namespace sfx {

constexpr uint32_t kKeySlotCount = 4;
constexpr uint32_t kDsaPrimeSize = 128;  // p, g and y: 1024 bits
constexpr uint32_t kDsaOrderSize = 20;   // q: 160 bits

// Big-endian unsigned values, each with a nonzero leading byte.
struct DsaPublicKey {
  uint8_t p[kDsaPrimeSize];
  uint8_t q[kDsaOrderSize];
  uint8_t g[kDsaPrimeSize];
  uint8_t y[kDsaPrimeSize];
};

extern const DsaPublicKey kPublicKeyTable[kKeySlotCount];

}  // namespace sfx
