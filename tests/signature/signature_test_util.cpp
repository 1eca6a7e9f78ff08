#include "signature_test_util.h"

#include <gtest/gtest.h>

#include <cryptopp/asn.h>
#include <cryptopp/integer.h>
#include <cryptopp/queue.h>

#include <cstdlib>

#include "signature/pem_keys.h"
#include "signature/range_digest.h"
#include "support/test_support.h"

namespace sfx::test {

std::filesystem::path DemoKey(uint32_t slot, bool privateHalf) {
  return SourceDir() / "keys" / "demo" /
         ("slot" + std::to_string(slot) + (privateHalf ? "-private.pem" : "-public.pem"));
}

DsaPrivateKey LoadKey(const std::filesystem::path& path) {
  DsaPrivateKey key;
  const SignResult result = ReadDsaPrivateKey(U16(path).c_str(), key);
  EXPECT_TRUE(result.ok()) << result.message;
  return key;
}

std::vector<uint8_t> DigestOf(const std::vector<uint8_t>& data, SignatureKind kind) {
  RangeDigest md5(kind);
  md5.Update(data.data(), data.size());
  std::vector<uint8_t> digest(kDigestSize);
  md5.Finish(digest.data());
  return digest;
}

std::vector<uint8_t> WithBlock(std::vector<uint8_t> data, SignatureKind kind,
                               const DsaPrivateKey* key) {
  std::vector<uint8_t> block;
  const SignResult result = SignBuffer(kind, key, data.data(), data.size(), block);
  EXPECT_TRUE(result.ok()) << result.message;
  Append(data, block);
  return data;
}

std::vector<uint8_t> CountingValue() {
  std::vector<uint8_t> value(kSignatureValueSize);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(0xA0 + i);
  return value;
}

namespace {

std::string HexText(const std::vector<uint8_t>& bytes, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

}  // namespace

std::vector<uint8_t> RawBlock(const std::vector<uint8_t>& value) {
  std::vector<uint8_t> block = value;
  Append(block, std::string("KVXSignd"));
  return block;
}

std::vector<uint8_t> TextSignatureBlock(const std::vector<uint8_t>& value, bool upperCase) {
  std::vector<uint8_t> block;
  Append(block, "KVXSignA" + HexText(value, upperCase) + "KVXSignA");
  return block;
}

std::vector<uint8_t> TextDigestBlock(const std::vector<uint8_t>& digest, bool upperCase) {
  std::vector<uint8_t> block;
  Append(block, "KVX_MD5a" + HexText(digest, upperCase) + "KVX_MD5a");
  return block;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

void Append(std::vector<uint8_t>& to, const std::string& text) {
  to.insert(to.end(), text.begin(), text.end());
}

void PutLe16(std::vector<uint8_t>& file, size_t at, uint16_t value) {
  file.at(at) = static_cast<uint8_t>(value);
  file.at(at + 1) = static_cast<uint8_t>(value >> 8);
}

void PutLe32(std::vector<uint8_t>& file, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) file.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

bool IsWide(const PeShape& shape) { return shape.machine == 0x8664 || shape.machine == 0x0200; }

std::vector<uint8_t> PeHeader(const PeShape& shape) {
  std::vector<uint8_t> file(kPeHeaderBytes, 0);
  file[0] = shape.zm ? 'Z' : 'M';
  file[1] = shape.zm ? 'M' : 'Z';
  PutLe32(file, 0x3C, shape.header);
  if (uint64_t{shape.header} + 176 > file.size())
    return file;  // header out of reach: only the pointer
  const size_t h = shape.header;
  file[h] = 'P';
  file[h + 1] = 'E';
  PutLe16(file, h + 4, shape.machine);
  PutLe16(file, h + 20, shape.optionalSize);
  // The layout not chosen by the machine field gets values that lead nowhere.
  PutLe32(file, h + 116, IsWide(shape) ? 2 : shape.directories);
  PutLe32(file, h + 132, IsWide(shape) ? shape.directories : 2);
  PutLe32(file, h + 152, IsWide(shape) ? 0x100 : 0);
  PutLe32(file, h + 168, IsWide(shape) ? 0 : 0x100);
  return file;
}

void SetCertificateEntry(std::vector<uint8_t>& file, const PeShape& shape, uint32_t offset) {
  PutLe32(file, shape.header + (IsWide(shape) ? 168 : 152), offset);
}

bool HaveOpenSsl() {
  const char* tool = std::getenv("SFX_OPENSSL");
  return tool != nullptr && *tool != 0;
}

std::string Quote(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

int RunOpenSsl(const std::string& args, const std::filesystem::path& dir) {
  const std::string command = "\"" + std::string(std::getenv("SFX_OPENSSL")) + "\" " + args +
                              " > " + Quote(dir / "openssl.log") + " 2>&1";
  const int status = std::system(command.c_str());
  return status;
}

std::vector<uint8_t> DerSignature(const uint8_t signature[kSignatureValueSize]) {
  CryptoPP::ByteQueue queue;
  {
    CryptoPP::DERSequenceEncoder sequence(queue);
    CryptoPP::Integer(signature, kSignatureHalfSize).DEREncode(sequence);
    CryptoPP::Integer(signature + kSignatureHalfSize, kSignatureHalfSize).DEREncode(sequence);
    sequence.MessageEnd();
  }
  std::vector<uint8_t> der(static_cast<size_t>(queue.MaxRetrievable()));
  queue.Get(der.data(), der.size());
  return der;
}

bool FromDerSignature(const std::vector<uint8_t>& der, uint8_t signature[kSignatureValueSize]) {
  try {
    CryptoPP::ByteQueue queue;
    queue.Put(der.data(), der.size());
    CryptoPP::Integer r, s;
    CryptoPP::BERSequenceDecoder sequence(queue);
    r.BERDecode(sequence);
    s.BERDecode(sequence);
    sequence.MessageEnd();
    if (r.MinEncodedSize() > kSignatureHalfSize || s.MinEncodedSize() > kSignatureHalfSize)
      return false;
    r.Encode(signature, kSignatureHalfSize);
    s.Encode(signature + kSignatureHalfSize, kSignatureHalfSize);
    return true;
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

std::string Hex(const std::vector<uint8_t>& bytes) { return HexText(bytes, false); }

}  // namespace sfx::test
