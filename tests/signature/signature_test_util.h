// Helpers shared by the signature tests: the demo keys, blocks made with the
// signing side, PE headers written field by field, and the OpenSSL command
// line as an independent oracle (native build only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "signature/sign.h"
#include "signature/signature_block.h"

namespace sfx::test {

// keys/demo/slot<N>-private.pem or -public.pem in the source tree.
std::filesystem::path DemoKey(uint32_t slot, bool privateHalf);

// Reads a private key; a failure is reported as a test failure.
DsaPrivateKey LoadKey(const std::filesystem::path& path);

// The digest a block of `kind` carries for `data` (all or printable bytes).
std::vector<uint8_t> DigestOf(const std::vector<uint8_t>& data, SignatureKind kind);

// `data` with the block of `kind` behind it, signed with `key`.
std::vector<uint8_t> WithBlock(std::vector<uint8_t> data, SignatureKind kind,
                               const DsaPrivateKey* key);

// A 40-byte test value 1, 2, 3, ... (not a signature).
std::vector<uint8_t> CountingValue();

// Blocks made by hand around a given value, hex in the given case.
std::vector<uint8_t> RawBlock(const std::vector<uint8_t>& value);
std::vector<uint8_t> TextSignatureBlock(const std::vector<uint8_t>& value, bool upperCase);
std::vector<uint8_t> TextDigestBlock(const std::vector<uint8_t>& digest, bool upperCase);

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes);
void Append(std::vector<uint8_t>& to, const std::string& text);
void PutLe16(std::vector<uint8_t>& file, size_t at, uint16_t value);
void PutLe32(std::vector<uint8_t>& file, size_t at, uint32_t value);

// The fields of a PE header that the raw search reads.
struct PeShape {
  bool zm = false;            // "ZM" instead of "MZ"
  uint16_t machine = 0x014C;  // 0x8664 and 0x0200 select the 64-bit layout
  uint32_t header = 0x80;     // offset of "PE\0\0"
  uint16_t optionalSize = 0xE0;
  uint32_t directories = 16;
};
constexpr uint32_t kPeHeaderBytes = 0x200;
bool IsWide(const PeShape& shape);
// kPeHeaderBytes bytes starting with a PE header of `shape`; the certificate
// entry is 0, and the other layout's slots hold misleading values.
std::vector<uint8_t> PeHeader(const PeShape& shape);
void SetCertificateEntry(std::vector<uint8_t>& file, const PeShape& shape, uint32_t offset);

// OpenSSL's command line, when the build found it (native only).
bool HaveOpenSsl();
// Runs `openssl <args>` with output to <dir>/openssl.log; returns its exit status.
int RunOpenSsl(const std::string& args, const std::filesystem::path& dir);
std::string Quote(const std::filesystem::path& path);

// DSA signature r|s (20 + 20 bytes) to and from DER SEQUENCE { r, s }.
std::vector<uint8_t> DerSignature(const uint8_t signature[kSignatureValueSize]);
bool FromDerSignature(const std::vector<uint8_t>& der, uint8_t signature[kSignatureValueSize]);

std::string Hex(const std::vector<uint8_t>& bytes);

}  // namespace sfx::test
