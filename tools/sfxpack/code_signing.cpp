#include "sfxpack/code_signing.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/little_endian.h"
#include "common/u16.h"
#include "sfxpack/guarded.h"
#include "sfxpack/host.h"
#include "sfxpack/keys.h"
#include "sfxpack/output_file.h"
#include "sfxpack/pe_image.h"
#include "sfxpack/rules.h"
#include "sfxpack/texts.h"
#include "signature/range_digest.h"

namespace sfx::pack {
namespace {

constexpr size_t kPiece = 1u << 20;
constexpr int kMostSignerRuns = 3;
// More than any signature with its certificate chain needs; a bound for
// what is read into memory.
constexpr uint64_t kMostTableSize = 16u << 20;

PackResult SignerFailure(const std::string& why) {
  return Failure(PackError::kSignerFailed, "code signing failed: " + why);
}

// The values the header fields get in a stream.
struct HeaderValues {
  uint32_t checksum = 0;
  uint32_t tableOffset = 0;
  uint32_t tableSize = 0;
};

using Sink = std::function<bool(const uint8_t* data, size_t size, std::string& why)>;

// Feeds bytes 0 .. length-1 of `path` to `sink` in pieces, with the header
// fields set to `values`.
PackResult StreamPatched(const std::u16string& path, uint64_t length, const PeHeader& header,
                         const HeaderValues& values, const Sink& sink, PackError sinkError) {
  host::File file;
  std::string why;
  if (!file.OpenRead(path, why)) return CannotRead(path, why);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kPiece]);
  for (uint64_t done = 0; done < length;) {
    const size_t piece = length - done < kPiece ? static_cast<size_t>(length - done) : kPiece;
    if (!file.Read(buffer.get(), piece, why)) return CannotRead(path, why);
    PatchPeHeader(header, values.checksum, values.tableOffset, values.tableSize, done, buffer.get(),
                  piece);
    if (!sink(buffer.get(), piece, why)) return Failure(sinkError, why);
    done += piece;
  }
  return {};
}

bool ReadAt(host::File& file, uint64_t offset, uint8_t* bytes, size_t size, std::string& why) {
  return file.Seek(offset, why) && file.Read(bytes, size, why);
}

// The length of a DER value that starts at `bytes`, or 0 when its header
// is not one.
uint64_t DerLength(const uint8_t* bytes, size_t size) {
  if (size < 2 || bytes[0] != 0x30) return 0;
  if (bytes[1] < 0x80) return 2u + bytes[1];
  const uint32_t count = bytes[1] & 0x7F;
  if (count == 0 || count > 4 || size < 2 + count) return 0;
  uint64_t length = 0;
  for (uint32_t i = 0; i < count; ++i) length = length << 8 | bytes[2 + i];
  return 2 + count + length;
}

// A certificate table holding the PKCS#7 signature `der`.
std::vector<uint8_t> WrapSignature(const std::vector<uint8_t>& der) {
  const uint32_t length = static_cast<uint32_t>(kCertificateHeaderSize + der.size());
  const uint32_t padded = length + CertificatePadding(length);
  std::vector<uint8_t> table(padded, 0);
  PutUInt32(table.data(), padded);
  table[4] = kCertificateRevision & 0xFF;
  table[5] = kCertificateRevision >> 8;
  table[6] = kCertificateTypePkcs7 & 0xFF;
  table[7] = kCertificateTypePkcs7 >> 8;
  std::memcpy(table.data() + kCertificateHeaderSize, der.data(), der.size());
  return table;
}

// The certificate table the signer's result at `signedPath` brings for the
// `unsignedSize` bytes at `unsignedPath`: its table when it is that file
// with a table appended (checked byte for byte, checksum and entry aside),
// or the table made around a bare DER signature.
PackResult TakeTable(const std::u16string& unsignedPath, uint64_t unsignedSize,
                     const std::u16string& signedPath, std::vector<uint8_t>& table) {
  host::FileStat stat;
  std::string why;
  if (!host::Stat(signedPath, stat, why))
    return SignerFailure("it left no signed file (" + why + ")");
  if (stat.size < 2 || stat.size > unsignedSize + kMostTableSize) {
    return SignerFailure("what it left (" + std::to_string(stat.size) +
                         " bytes) is neither the signed program nor a "
                         "PKCS#7 signature");
  }
  host::File result;
  if (!result.OpenRead(signedPath, why)) return CannotRead(signedPath, why);
  std::vector<uint8_t> head(
      static_cast<size_t>(stat.size < kPeHeaderReadSize ? stat.size : kPeHeaderReadSize));
  if (!result.Read(head.data(), head.size(), why)) return CannotRead(signedPath, why);

  if (head[0] == 0x30) {
    if (DerLength(head.data(), head.size()) != stat.size) {
      return SignerFailure("what it left is not one DER value, as a PKCS#7 signature is");
    }
    std::vector<uint8_t> der(static_cast<size_t>(stat.size));
    if (!ReadAt(result, 0, der.data(), der.size(), why)) return CannotRead(signedPath, why);
    table = WrapSignature(der);
    return {};
  }

  PeHeader header;
  if (!ReadPeHeader(head.data(), head.size(), header, why)) {
    return SignerFailure("what it left is neither a PKCS#7 signature in DER nor a program: " + why);
  }
  if (header.certificateOffset != unsignedSize ||
      uint64_t{header.certificateOffset} + header.certificateSize != stat.size ||
      header.certificateSize < kCertificateHeaderSize) {
    return SignerFailure(
        "the signed program does not end with one certificate table appended to the program it "
        "was given (table at " +
        std::to_string(header.certificateOffset) + ", " + std::to_string(header.certificateSize) +
        " bytes; the program had " + std::to_string(unsignedSize) + ")");
  }
  // Everything in front of the table must be what the signer was given.
  host::File given;
  if (!given.OpenRead(unsignedPath, why)) return CannotRead(unsignedPath, why);
  if (!result.Seek(0, why)) return CannotRead(signedPath, why);
  std::unique_ptr<uint8_t[]> mine(new uint8_t[kPiece]), theirs(new uint8_t[kPiece]);
  for (uint64_t done = 0; done < unsignedSize;) {
    const size_t piece =
        unsignedSize - done < kPiece ? static_cast<size_t>(unsignedSize - done) : kPiece;
    if (!given.Read(mine.get(), piece, why)) return CannotRead(unsignedPath, why);
    if (!result.Read(theirs.get(), piece, why)) return CannotRead(signedPath, why);
    PatchPeHeader(header, 0, 0, 0, done, mine.get(), piece);
    PatchPeHeader(header, 0, 0, 0, done, theirs.get(), piece);
    if (std::memcmp(mine.get(), theirs.get(), piece) != 0) {
      size_t at = 0;
      while (mine[at] == theirs[at]) ++at;
      return SignerFailure("the signed program differs from the one it was given at offset " +
                           std::to_string(done + at) +
                           ", outside the checksum and the certificate-table entry");
    }
    done += piece;
  }
  table.resize(header.certificateSize);
  if (!result.Read(table.data(), table.size(), why)) return CannotRead(signedPath, why);
  return {};
}

// The raw-key check as a key table: the key's public half in slot 1.
void OneKeyTable(const DsaPrivateKey& key, KeyTable& table) {
  std::memset(&table, 0, sizeof table);
  const auto put = [](const std::vector<uint8_t>& value, uint8_t* field, size_t size) {
    if (value.size() <= size) std::memcpy(field + size - value.size(), value.data(), value.size());
  };
  DsaPublicKey& slot = table[1];
  put(key.p, slot.p, sizeof slot.p);
  put(key.q, slot.q, sizeof slot.q);
  put(key.g, slot.g, sizeof slot.g);
  put(key.y, slot.y, sizeof slot.y);
}

// The checks before anything is written: the key may sign the outer raw
// block, and the setup as it stands passes the stub's check with it (into
// `verified`), is closed by a raw block and can carry a code signature.
PackResult CheckSignable(const CodeSignInputs& inputs, const KeyTable& keys, VerifyReport& verified,
                         std::vector<std::string>& warnings) {
  const std::u16string& setup = inputs.setupPath;
  PackResult step = CheckRawKey(inputs.key, inputs.allowForeignKey, warnings);
  if (!step.ok()) return step;
  if (!inputs.signer) return SignerFailure("no signer given");
  step = VerifySetup(setup, &keys, verified);
  if (!step.ok()) {
    if (step.error == PackError::kRefused) step.message += " (checked with the given key)";
    return step;
  }
  if (verified.info.kind != SignatureKind::RawSignature) {
    return Failure(PackError::kRefused,
                   Quoted(setup) +
                       " ends with a text digest block, which a certificate table "
                       "behind it would hide from the stub; only a setup closed by a raw "
                       "signature block can carry a code signature",
                   kErrorFileInvalid);
  }
  // The reader inspected the code signature on its open file.
  const CodeSignatureInfo& code = verified.codeSignature;
  if (!code.pe) {
    return Failure(PackError::kRefused,
                   Quoted(setup) +
                       " cannot carry a code signature: its stub has no PE header "
                       "with a certificate-table entry",
                   kErrorFileInvalid);
  }
  if (code.present && code.rawBlock != CodeSignatureInfo::RawBlock::kBeforeTable) {
    return Failure(PackError::kRefused,
                   Quoted(setup) + " already carries a code signature at " +
                       std::to_string(code.offset) +
                       " that ends in front of the archive (a stub code-signed before the build?); "
                       "build it from "
                       "an unsigned stub",
                   kErrorFileInvalid);
  }
  return {};
}

// The PE header of `setup`, whose raw block signs `signedLength` bytes, for
// the fields to set; refused when the raw signature does not cover it.
PackResult ReadSignedHeader(const std::u16string& setup, uint32_t signedLength, PeHeader& header) {
  host::File in;
  std::string why;
  if (!in.OpenRead(setup, why)) return CannotRead(setup, why);
  std::vector<uint8_t> head(signedLength < kPeHeaderReadSize ? signedLength : kPeHeaderReadSize);
  if (!in.Read(head.data(), head.size(), why)) return CannotRead(setup, why);
  in.Close();
  ReadPeHeader(head.data(), head.size(), header, why);
  if (uint64_t{header.certificateEntryField} + 8 > signedLength) {
    return Failure(PackError::kRefused,
                   Quoted(setup) + ": its raw signature does not cover its PE header",
                   kErrorFileInvalid);
  }
  return {};
}

// What the signer's runs share: the setup, its header, the signed length
// and where the table goes.
struct SignerJob {
  const CodeSignInputs& inputs;
  const PeHeader& header;
  uint32_t signedLength;
  uint32_t padding;
  uint32_t tableOffset;
};

// Writes to `unsignedPath` the program the signer gets: the setup's signed
// bytes with no certificate table named, a raw block signed anew over the
// header as it will be with a table of `tableSize` bytes, and the zero
// bytes in front of the table.
PackResult WriteSignerInput(const SignerJob& job, uint32_t tableSize,
                            const std::u16string& unsignedPath) {
  const std::u16string& setup = job.inputs.setupPath;
  RangeDigest digest(SignatureKind::RawSignature);
  const HeaderValues final{0, job.tableOffset, tableSize};
  PackResult step = StreamPatched(
      setup, job.signedLength, job.header, final,
      [&](const uint8_t* data, size_t size, std::string&) {
        digest.Update(data, size);
        return true;
      },
      PackError::kReadFailed);
  if (!step.ok()) return step;
  uint8_t value[kDigestSize];
  digest.Finish(value);
  std::vector<uint8_t> block;
  const SignResult signing =
      MakeSignatureBlock(SignatureKind::RawSignature, job.inputs.key, value, block);
  if (!signing.ok()) return SigningFailure(signing);

  host::File out;
  std::string why;
  if (!out.Create(unsignedPath, why)) {
    return Failure(PackError::kWriteFailed, "cannot create " + Quoted(unsignedPath) + ": " + why);
  }
  const Sink write = [&](const uint8_t* data, size_t size, std::string& error) {
    return out.Write(data, size, error);
  };
  step = StreamPatched(setup, job.signedLength, job.header, HeaderValues{}, write,
                       PackError::kWriteFailed);
  if (!step.ok()) return step;
  const std::vector<uint8_t> zeros(kCertificateAlignment, 0);
  if (!out.Write(block.data(), block.size(), why) || !out.Write(zeros.data(), job.padding, why) ||
      !out.Close(why)) {
    return Failure(PackError::kWriteFailed, "cannot write " + Quoted(unsignedPath) + ": " + why);
  }
  return {};
}

// Runs the signer until the table it gives has the size the raw block
// names (once when the size was known, else twice, three times at most),
// leaving its input at `unsignedPath` and its table in `table`.
PackResult RunSigner(const SignerJob& job, const std::u16string& unsignedPath,
                     const std::u16string& signedPath, CodeSignReport& report,
                     std::vector<uint8_t>& table) {
  const uint64_t unsignedSize = job.tableOffset;
  uint32_t tableSize = job.inputs.tableSize;
  for (;;) {
    PackResult step = WriteSignerInput(job, tableSize, unsignedPath);
    if (!step.ok()) return step;
    host::Remove(signedPath);
    ++report.signerRuns;
    if (!(step = job.inputs.signer(unsignedPath, signedPath)).ok()) return step;
    if (!(step = TakeTable(unsignedPath, unsignedSize, signedPath, table)).ok()) return step;
    if (table.size() == tableSize) break;
    if (report.signerRuns == kMostSignerRuns) {
      return SignerFailure("its signature changed size on every run (last " +
                           std::to_string(table.size()) +
                           " bytes), so no raw signature can name it");
    }
    tableSize = static_cast<uint32_t>(table.size());
  }
  report.tableSize = tableSize;
  return {};
}

// The result: the signer's input with the entry set and the table behind,
// checked as the stub checks it with `keys`, then put in place of `output`.
PackResult WriteSigned(const SignerJob& job, const std::u16string& unsignedPath,
                       const std::vector<uint8_t>& table, const KeyTable& keys,
                       const std::u16string& output) {
  const uint32_t tableSize = static_cast<uint32_t>(table.size());
  TemporaryFile result(output, ".tmp");
  std::string why;
  {
    host::File out;
    if (!out.CreateNew(result.path(), why)) {
      return Failure(PackError::kWriteFailed,
                     "cannot create " + Quoted(result.path()) + ": " + why);
    }
    const Sink write = [&](const uint8_t* data, size_t size, std::string& error) {
      return out.Write(data, size, error);
    };
    const PackResult step =
        StreamPatched(unsignedPath, job.tableOffset, job.header,
                      HeaderValues{0, job.tableOffset, tableSize}, write, PackError::kWriteFailed);
    if (!step.ok()) return step;
    if (!out.Write(table.data(), table.size(), why) || !out.Close(why)) {
      return Failure(PackError::kWriteFailed, "cannot write " + Quoted(result.path()) + ": " + why);
    }
  }
  VerifyReport check;
  const PackResult step = VerifySetup(result.path(), &keys, check);
  if (!step.ok())
    return Failure(PackError::kWriteFailed,
                   "the code-signed setup does not pass its check: " + step.message);
  if (IsStandardOutput(output)) {
    host::FileStat stat;
    if (!host::Stat(result.path(), stat, why) ||
        !CopyToStandardOutput(result.path(), stat.size, why)) {
      return Failure(PackError::kWriteFailed, "cannot write the standard output: " + why);
    }
  } else if (!host::Replace(result.path(), output, why)) {
    return Failure(PackError::kWriteFailed, "cannot write " + Quoted(output) + ": " + why);
  }
  return {};
}

PackResult Sign(const CodeSignInputs& inputs, CodeSignReport& report) {
  report = CodeSignReport{};
  const std::u16string output = inputs.outputPath.empty() ? inputs.setupPath : inputs.outputPath;
  std::vector<std::string> warnings;
  // The setup as it stands must pass the stub's check with this key.
  KeyTable keys{};
  if (inputs.key != nullptr) OneKeyTable(*inputs.key, keys);
  VerifyReport verified;
  PackResult step = CheckSignable(inputs, keys, verified, warnings);
  if (!step.ok()) return step;
  const uint32_t signedLength = verified.info.signedLength;
  PeHeader header;
  if (!(step = ReadSignedHeader(inputs.setupPath, signedLength, header)).ok()) return step;

  const uint64_t blockEnd = uint64_t{signedLength} + kRawSignatureBlockSize;
  report.padding = CertificatePadding(blockEnd);
  report.tableOffset = static_cast<uint32_t>(blockEnd + report.padding);
  const SignerJob job{inputs, header, signedLength, report.padding, report.tableOffset};
  TemporaryFile unsignedFile(output, "-unsigned.exe");
  TemporaryFile signedFile(output, "-signed.exe");
  std::vector<uint8_t> table;
  step = RunSigner(job, unsignedFile.path(), signedFile.path(), report, table);
  if (!step.ok()) return step;
  if (uint64_t{report.tableOffset} + report.tableSize > 0xFFFFFFFFu) {
    return Failure(PackError::kTooLarge,
                   "the code-signed setup would reach 4 GiB, more than the stub can read");
  }
  step = WriteSigned(job, unsignedFile.path(), table, keys, output);
  if (!step.ok()) return step;
  PackResult outcome;
  outcome.warnings = std::move(warnings);
  return outcome;
}

}  // namespace

CodeSigner ShellCodeSigner(const std::u16string& command) {
  return [command](const std::u16string& unsignedPath,
                   const std::u16string& signedPath) -> PackResult {
    int exitCode = 0;
    std::string why;
    if (!host::RunShellCommand(command,
                               {{"SFXPACK_UNSIGNED", unsignedPath}, {"SFXPACK_SIGNED", signedPath}},
                               exitCode, why)) {
      return SignerFailure("cannot run the signer: " + why);
    }
    if (exitCode != 0) return SignerFailure("the signer exited with " + std::to_string(exitCode));
    return {};
  };
}

PackResult CodeSignSetup(const CodeSignInputs& inputs, CodeSignReport& report) {
  return Guarded("to code-sign " + Quoted(inputs.setupPath),
                 "cannot code-sign " + Quoted(inputs.setupPath), PackError::kWriteFailed,
                 [&] { return Sign(inputs, report); });
}

}  // namespace sfx::pack
