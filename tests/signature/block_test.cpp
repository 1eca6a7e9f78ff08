// The search for signature and digest blocks at the end of a file.
#include <gtest/gtest.h>

#include <functional>

#include "signature/signature_block.h"
#include "signature_test_util.h"
#include "support/test_support.h"

namespace sfx::test {
namespace {

constexpr uint32_t kPayloadSeed = 31;

struct Found {
  // Starts as a failure, so a search that never sets the result still reads as not found.
  Result result = ERROR_SFX_SIGNATURE;
  SignatureKind kind = SignatureKind::TextSignature;
  uint32_t signedLength = 0;
  std::vector<uint8_t> value;
};

// Writes the bytes to a file in a case folder named by tag, then searches it. Filling the value
// with 0x5A first shows which bytes the search wrote: none on failure, only the first kDigestSize
// for a digest.
Found Search(const std::vector<uint8_t>& bytes, const std::string& tag) {
  const auto path = CaseDir(tag) / "file.bin";
  WriteFileBytes(path, bytes);
  Found found;
  found.value.assign(kSignatureValueSize, 0x5A);
  found.result =
      FindSignatureBlock(U16(path).c_str(), found.value.data(), found.kind, found.signedLength);
  return found;
}

// Payload bytes that cannot contain a magic by accident.
std::vector<uint8_t> Payload(size_t size) {
  std::vector<uint8_t> bytes = TestBytes(size, kPayloadSeed, false);
  // Masking keeps bytes 0 to 0x3F, below 'K' (0x4B): 0xCB becomes 0x0B.
  for (auto& b : bytes) b &= 0x3F;  // no upper-case letters of "KVX"
  return bytes;
}

// ---- Raw signature block -----------------------------------------------------

struct RawCase {
  const char* name;
  PeShape shape;
  bool pe = true;              // write a PE header in front
  bool atEnd = false;          // block at the very end (no certificate table behind it)
  uint32_t zeros = 0;          // zero bytes between block and certificate table
  bool zeroEntry = false;      // certificate-table entry left 0
  int64_t entryOverride = -1;  // certificate-table entry forced to this value
  bool expectFound = true;
};

TEST(RawSignatureSearch, PlacementAndPeHeader) {
  PeShape wideAmd64;
  wideAmd64.machine = 0x8664;
  PeShape wideIa64;
  wideIa64.machine = 0x0200;
  PeShape zm;
  zm.zm = true;
  PeShape optional96;
  optional96.optionalSize = 96;
  PeShape optional95;
  optional95.optionalSize = 95;
  PeShape directories4;
  directories4.directories = 4;
  PeShape directories3;
  directories3.directories = 3;
  PeShape headerOutside;
  headerOutside.header = 0xFFFFFFF0;
  PeShape headerNearEnd;
  // kPeHeaderBytes + 100 lies inside the payload, whose masked bytes hold no "PE".
  headerNearEnd.header = kPeHeaderBytes + 100;  // inside the payload: no "PE" there

  // The cases show the raw-block rules. A block at the very end is found with or without a PE
  // header. Otherwise it must end 0 to 7 zero bytes before the offset that the certificate-table
  // entry names. Eight zeros, a zero entry, an entry past the end and an entry below 48, which
  // leaves no room for a 48-byte block in front, all fail.
  const RawCase cases[] = {
      {"end of plain file", {}, false, true},
      {"end of PE file", {}, true, true},
      {"in front of table, 0 zeros", {}, true, false, 0},
      {"1 zero", {}, true, false, 1},
      {"3 zeros", {}, true, false, 3},
      {"7 zeros", {}, true, false, 7},
      {"8 zeros", {}, true, false, 8, false, -1, false},
      {"zero certificate entry", {}, true, false, 0, true, -1, false},
      {"entry beyond the file", {}, true, false, 0, false, 0xFFFFFF00, false},
      {"entry below 48", {}, true, false, 0, false, 40, false},
      {"64-bit, 0x8664", wideAmd64, true, false, 2},
      {"64-bit, 0x0200", wideIa64, true, false, 7},
      {"ZM", zm, true, false, 4},
      {"optional header 96", optional96, true, false, 0},
      {"optional header 95", optional95, true, false, 0, false, -1, false},
      {"4 directories", directories4, true, false, 0},
      {"3 directories", directories3, true, false, 0, false, -1, false},
      {"PE header offset outside the file", headerOutside, true, false, 0, false, -1, false},
      {"no PE signature at the header offset", headerNearEnd, true, false, 0, false, -1, false},
  };
  const std::vector<uint8_t> value = CountingValue();
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = c.pe ? PeHeader(c.shape) : std::vector<uint8_t>{};
    Append(file, Payload(300));
    // The signed length is every byte before the block.
    const uint32_t signedLength = static_cast<uint32_t>(file.size());
    Append(file, RawBlock(value));
    if (!c.atEnd) {
      file.resize(file.size() + c.zeros, 0);
      const uint32_t table = static_cast<uint32_t>(file.size());
      // A WIN_CERTIFICATE header (length 16, revision 0x0200, type 2) followed by 8 bytes, at the
      // offset the entry names.
      Append(file, std::vector<uint8_t>{0x10, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 1, 2, 3, 4,
                                        5, 6, 7, 8});
      // The entry is written only when the header offset plus 176 stays within kPeHeaderBytes. The
      // two bad-offset shapes get no entry.
      if (c.pe && uint64_t{c.shape.header} + 176 <= kPeHeaderBytes) {
        uint32_t entry = c.zeroEntry ? 0 : table;
        if (c.entryOverride >= 0) entry = static_cast<uint32_t>(c.entryOverride);
        SetCertificateEntry(file, c.shape, entry);
      }
    }
    const Found found = Search(file, "raw");
    if (!c.expectFound) {
      EXPECT_EQ(found.result, ERROR_SFX_SIGNATURE);
      EXPECT_EQ(found.value, std::vector<uint8_t>(kSignatureValueSize, 0x5A))
          << "buffer must stay untouched";
      continue;
    }
    ASSERT_EQ(found.result, kSuccess);
    EXPECT_EQ(found.kind, SignatureKind::RawSignature);
    EXPECT_EQ(found.signedLength, signedLength);
    EXPECT_EQ(found.value, value);
  }
}

TEST(RawSignatureSearch, BlockAtEndWinsOverCertificateTable) {
  // The header points at a table with another raw block in front of it;
  // the block at the very end is the one reported.
  std::vector<uint8_t> file = PeHeader({});
  Append(file, Payload(100));
  std::vector<uint8_t> decoy(kSignatureValueSize, 0x11);
  Append(file, RawBlock(decoy));
  // The entry points just past the decoy, so the decoy sits right in front of the table.
  SetCertificateEntry(file, {}, static_cast<uint32_t>(file.size()));
  Append(file, Payload(64));
  // The signed length includes the decoy and the 64 payload bytes behind it.
  const uint32_t signedLength = static_cast<uint32_t>(file.size());
  Append(file, RawBlock(CountingValue()));
  const Found found = Search(file, "end");
  ASSERT_EQ(found.result, kSuccess);
  EXPECT_EQ(found.signedLength, signedLength);
  EXPECT_EQ(found.value, CountingValue());
}

TEST(RawSignatureSearch, SizeLimits) {
  // 48 bytes hold exactly one block (signed length 0); 47 bytes cannot.
  const Found exact = Search(RawBlock(CountingValue()), "48");
  ASSERT_EQ(exact.result, kSuccess);
  EXPECT_EQ(exact.kind, SignatureKind::RawSignature);
  EXPECT_EQ(exact.signedLength, 0u);

  std::vector<uint8_t> shortFile = RawBlock(CountingValue());
  // Dropping the first byte leaves 47 bytes.
  shortFile.erase(shortFile.begin());
  EXPECT_EQ(Search(shortFile, "47").result, ERROR_SFX_SIGNATURE);
}

// ---- Text blocks -----------------------------------------------------------

struct TextCase {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  Result result;
  SignatureKind kind;
  uint32_t signedLength;
};

// Distinct byte values from 0xF0 down to 0x87 (0xF0 - 7 * 15), so a misplaced byte shows.
std::vector<uint8_t> Digest16() {
  std::vector<uint8_t> digest(kDigestSize);
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(0xF0 - 7 * i);
  return digest;
}

// Takes a by value, so the caller's vector stays unchanged.
std::vector<uint8_t> Then(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  Append(a, b);
  return a;
}

TEST(TextBlockSearch, PlacementAndPrecedence) {
  const auto sig = [](bool upper) { return TextSignatureBlock(CountingValue(), upper); };
  const auto dig = [] { return TextDigestBlock(Digest16(), true); };
  const auto pad = [](size_t n) { return std::vector<uint8_t>(n, '\n'); };
  const std::vector<uint8_t> prefix = Payload(200);
  const std::vector<uint8_t> magic = {'K', 'V', 'X', 'S', 'i', 'g', 'n', 'A'};
  using K = SignatureKind;

  // A text block may be followed by at most 99 bytes, and 100 fails. A text signature wins over a
  // digest on either side, and a raw block at the end wins over a text signature. The signed
  // lengths give the block sizes: 248 - 200 makes a digest block 48 bytes, and 296 - 200 makes a
  // text signature block 96.
  const TextCase cases[] = {
      {"signature at the end", [&] { return Then(prefix, sig(true)); }, kSuccess, K::TextSignature,
       200},
      {"signature, lower-case hex", [&] { return Then(prefix, sig(false)); }, kSuccess,
       K::TextSignature, 200},
      {"signature + 1 byte", [&] { return Then(Then(prefix, sig(true)), pad(1)); }, kSuccess,
       K::TextSignature, 200},
      {"signature + 99 bytes", [&] { return Then(Then(prefix, sig(true)), pad(99)); }, kSuccess,
       K::TextSignature, 200},
      {"signature + 100 bytes", [&] { return Then(Then(prefix, sig(true)), pad(100)); },
       ERROR_SFX_SIGNATURE, K::TextSignature, 0},
      {"signature at offset 0", [&] { return sig(true); }, kSuccess, K::TextSignature, 0},
      {"signature behind a magic at position 0: position 0 is never examined",
       [&] { return Then(magic, sig(true)); }, kSuccess, K::TextSignature, 8},
      {"third copy within reach is the closing magic",
       [&] { return Then(Then(Then(Then(prefix, sig(true)), magic), pad(5)), magic); }, kSuccess,
       K::TextSignature, 200},
      {"one extra copy behind the block: the opening magic is the third match",
       [&] { return Then(Then(prefix, sig(true)), magic); }, ERROR_SFX_SIGNATURE, K::TextSignature,
       0},
      {"opening magic damaged",
       [&] {
         auto f = Then(prefix, sig(true));
         // Byte 200 is the first byte of the opening magic; the lower-case 'k' shows the magic is
         // compared case-sensitively.
         f[200] = 'k';
         return f;
       },
       ERROR_SFX_SIGNATURE, K::TextSignature, 0},
      {"digest at the end", [&] { return Then(prefix, dig()); }, kSuccess, K::TextDigest, 200},
      {"digest + 99 bytes", [&] { return Then(Then(prefix, dig()), pad(99)); }, kSuccess,
       K::TextDigest, 200},
      {"digest + 100 bytes", [&] { return Then(Then(prefix, dig()), pad(100)); },
       ERROR_SFX_SIGNATURE, K::TextDigest, 0},
      {"digest at offset 0", [&] { return dig(); }, kSuccess, K::TextDigest, 0},
      {"signature beats a digest behind it",
       [&] { return Then(Then(Then(prefix, sig(true)), pad(2)), dig()); }, kSuccess,
       K::TextSignature, 200},
      {"signature beats a digest in front of it",
       [&] { return Then(Then(prefix, dig()), sig(true)); }, kSuccess, K::TextSignature, 248},
      {"raw block beats a text signature in front of it",
       [&] { return Then(Then(prefix, sig(true)), RawBlock(CountingValue())); }, kSuccess,
       K::RawSignature, 296},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Found found = Search(c.make(), "text");
    ASSERT_EQ(found.result, c.result);
    if (c.result != kSuccess) continue;
    EXPECT_EQ(found.kind, c.kind);
    EXPECT_EQ(found.signedLength, c.signedLength);
    if (c.kind == SignatureKind::TextDigest) {
      EXPECT_EQ(std::vector<uint8_t>(found.value.begin(), found.value.begin() + kDigestSize),
                Digest16());
      EXPECT_EQ(std::vector<uint8_t>(found.value.begin() + kDigestSize, found.value.end()),
                std::vector<uint8_t>(kSignatureValueSize - kDigestSize, 0x5A))
          << "a digest block fills only the first 16 bytes";
    } else {
      EXPECT_EQ(found.value, CountingValue());
    }
  }
}

TEST(BlockSearch, TinyFilesAndMissingFile) {
  // Files from 0 to 8 bytes, each a prefix of the magic, are all rejected.
  for (size_t size = 0; size <= 8; ++size) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string text = std::string("KVXSignA").substr(0, size);
    EXPECT_EQ(Search(std::vector<uint8_t>(text.begin(), text.end()), "tiny").result,
              ERROR_SFX_SIGNATURE);
  }
  uint8_t value[kSignatureValueSize];
  SignatureKind kind;
  uint32_t signedLength;
  const auto missing = CaseDir() / "no such file.bin";
  // A missing file reports kErrorFileNotFound, not ERROR_SFX_SIGNATURE.
  EXPECT_EQ(FindSignatureBlock(U16(missing).c_str(), value, kind, signedLength),
            kErrorFileNotFound);
}

TEST(HexPairs, DecodeLikeStrtoulBase16) {
  struct Row {
    const char* pair;
    uint8_t byte;
  };
  // Each row decodes one pair. "-1" gives strtoul's all-ones value, whose low byte is 0xFF. " 7"
  // skips the blank, and "1g" stops at 'g' and gives 1.
  const Row rows[] = {
      {"00", 0x00},
      {"7f", 0x7F},
      {"A0", 0xA0},
      {"fF", 0xFF},
      {"Ff", 0xFF},
      // Not validated: whatever strtoul gives, low 8 bits.
      {"g1", 0x00},
      {"1g", 0x01},
      {" 7", 0x07},
      {"+f", 0x0F},
      {"-1", 0xFF},
      {"0x", 0x00},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pair);
    // The 0x5A start value differs from every expected byte, so each row shows that a byte was
    // written.
    uint8_t out = 0x5A;
    DecodeHexPairs(reinterpret_cast<const uint8_t*>(row.pair), 1, &out);
    EXPECT_EQ(out, row.byte);
  }
}

}  // namespace
}  // namespace sfx::test
