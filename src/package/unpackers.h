// The two decoders behind the packers' Decompress, as plain functions: the
// stub unpacks through these alone, so that its link never reaches the
// packers' classes and with them the zlib and LZMA encoders.
#pragma once

#include <cstdint>

namespace sfx {

// A zlib stream (packing method 1) into destination, with
// *destinationLength as capacity on entry and the number of bytes produced
// on return. Results as DataPackerZlib::Decompress.
int UnpackZlib(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
               uint32_t* destinationLength);

// 5 property bytes and a raw LZMA stream (packing method 2), the same way.
// Results as DataPackerLzma::Decompress.
int UnpackLzma(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
               uint32_t* destinationLength);

}  // namespace sfx
