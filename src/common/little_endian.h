// Little-endian fields of the formats (packages, the directory, the trailer,
// the PE header), read from and written to bytes in memory.
#pragma once

#include <cstdint>
#include <vector>

namespace sfx {

inline uint16_t GetUInt16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

inline uint32_t GetUInt32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

inline void PutUInt32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void AppendUInt32(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t bytes[4];
  PutUInt32(bytes, value);
  out.insert(out.end(), bytes, bytes + 4);
}

}  // namespace sfx
