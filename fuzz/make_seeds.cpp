// Writes the seed inputs of the fuzz targets, made with the project's own
// writing side (packages, directory chunks, signature and digest blocks),
// and a dictionary of the formats' magics and tags.
//
//   sfx_fuzz_seeds <output folder> <DSA private key PEM>
//
// The output folder is replaced: one subfolder per target, plus sfx.dict.
// The signing nonces are derived from key and digest, so the seeds are the
// same bytes every time.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "package/package.h"
#include "package/packer.h"
#include "archive/sfx_format.h"
#include "common/u16.h"
#include "signature/pem_keys.h"
#include "signature/sign.h"
#include "signature/signature_block.h"

using namespace sfx;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "sfx_fuzz_seeds: %s\n", message.c_str());
  std::exit(1);
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes out;
  for (uint32_t word : words) AppendUInt32(out, word);
  return out;
}

Bytes Chunk(const char* tag, const Bytes& payload) {
  Bytes out;
  AppendChunk(out, tag, payload);
  return out;
}

void Put32(Bytes& bytes, size_t at, uint32_t value) { PutUInt32(bytes.data() + at, value); }

void Put16(Bytes& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail("cannot write " + path.string());
}

class Seeds {
 public:
  Seeds(const fs::path& root, const DsaPrivateKey& key) : root_(root), key_(key) {}

  void Add(const char* target, const char* name, const Bytes& bytes) {
    fs::create_directories(root_ / target);
    WriteFile(root_ / target / name, bytes);
  }

  // `data` with the block of `kind` behind it, then `tail`.
  Bytes Signed(SignatureKind kind, const Bytes& data, const Bytes& tail = {}) const {
    Bytes block;
    const SignResult r = SignBuffer(kind, &key_, data.data(), data.size(), block);
    if (!r.ok()) Fail(r.message);
    return Cat({data, block, tail});
  }

  Bytes Package(PackMethod method, const Bytes& data) const {
    Bytes package;
    if (MakePackage(method, data.data(), static_cast<uint32_t>(data.size()), package) != kSuccess) {
      Fail("MakePackage failed");
    }
    return package;
  }

 private:
  fs::path root_;
  const DsaPrivateKey& key_;
};

// A file with a PE header whose certificate table lies behind a raw
// signature block, `zeros` alignment bytes after it.
Bytes PortableExecutable(const Seeds& seeds, bool wide, uint32_t zeros) {
  constexpr uint32_t kHeader = 0x40;
  Bytes image(kHeader + 0x200, 0);
  image[0] = 'M';
  image[1] = 'Z';
  Put32(image, 0x3C, kHeader);
  image[kHeader] = 'P';
  image[kHeader + 1] = 'E';
  Put16(image, kHeader + 4, wide ? 0x8664 : 0x014C);
  Put16(image, kHeader + 20, wide ? 240 : 224);
  Put32(image, kHeader + (wide ? 132 : 116), 16);
  const uint32_t table = static_cast<uint32_t>(image.size()) + kRawSignatureBlockSize + zeros;
  Put32(image, kHeader + (wide ? 168 : 152), table);
  Put32(image, kHeader + (wide ? 172 : 156), 16);
  const Bytes certificates = Text("certificate tbl.");
  return seeds.Signed(SignatureKind::RawSignature, image, Cat({Bytes(zeros, 0), certificates}));
}

Bytes FileChunk(const std::string& name, uint32_t offset, uint32_t length, uint32_t time) {
  return Chunk(kTagFile, Cat({Chunk(kTagName, Text(name)),
                              Chunk(kTagPointer, Words({offset, length, time}))}));
}

Bytes Directory(uint32_t mainOffset, uint32_t mainLength, std::initializer_list<Bytes> files) {
  Bytes list;
  for (const Bytes& file : files) list.insert(list.end(), file.begin(), file.end());
  return Cat({Chunk(kTagMode, Text(kArchiveMode)), Chunk(kTagSetupName, Text("Demo Setup")),
              Chunk(kTagCommandLine, Text("\"%SETUP%\" /src=\"%SRC%\" %CMDLINE%")),
              Chunk(kTagMainProgram, Words({mainOffset, mainLength})), Chunk(kTagList, list)});
}

// A whole setup file as the packaging side lays it out: image, stored
// files, the main program's package and the directory package (each with
// its own raw signature block), the trailer and the file's block.
Bytes SetupFile(const Seeds& seeds, PackMethod method, SignatureKind outer) {
  Bytes file = Text("MZ image of the stub\r\n");
  const auto stored = [&file](const Bytes& bytes) {
    const auto offset = static_cast<uint32_t>(file.size());
    file.insert(file.end(), bytes.begin(), bytes.end());
    return offset;
  };
  const Bytes readme = Text("Read me first.\r\n");
  const Bytes binary = {0x00, 0x01, 0xFE, 0xFF, 0x80, 0x7F};
  const uint32_t readmeAt = stored(readme);
  const uint32_t binaryAt = stored(binary);
  const Bytes program = seeds.Package(method, Text("MZ main setup program, packed"));
  const uint32_t programAt = stored(seeds.Signed(SignatureKind::RawSignature, program));

  const Bytes directory = Directory(
      programAt, static_cast<uint32_t>(program.size()),
      {FileChunk("readme.txt", readmeAt, static_cast<uint32_t>(readme.size()), 1262304000),
       FileChunk("data.bin", binaryAt, static_cast<uint32_t>(binary.size()), 0)});
  const uint32_t directoryAt =
      stored(seeds.Signed(SignatureKind::RawSignature, seeds.Package(method, directory)));
  file = Cat({file, Words({directoryAt}), Text(kArchiveMagic)});
  if (outer == SignatureKind::TextDigest) file = Cat({file, Text("\r\n")});
  return seeds.Signed(outer, file);
}

// Capacity (2 bytes) and packed bytes, for the packer targets.
Bytes PackerInput(DataPacker& packer, const Bytes& data, uint32_t capacity) {
  Bytes packed(packer.MaxPackedSize(static_cast<uint32_t>(data.size())));
  auto length = static_cast<uint32_t>(packed.size());
  if (packer.Compress(data.data(), static_cast<uint32_t>(data.size()), packed.data(), &length) !=
      0) {
    Fail("Compress failed");
  }
  packed.resize(length);
  return Cat({Bytes{static_cast<uint8_t>(capacity), static_cast<uint8_t>(capacity >> 8)}, packed});
}

Bytes Utf16Names(std::initializer_list<std::u16string> names) {
  Bytes out;
  for (const std::u16string& name : names) {
    for (char16_t c : name) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

// libFuzzer dictionary: one quoted entry per line, bytes outside
// printable ASCII as \xNN.
void WriteDictionary(const fs::path& path, std::initializer_list<std::string> entries) {
  std::string text;
  for (const std::string& entry : entries) {
    text += '"';
    for (unsigned char c : entry) {
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
        text += static_cast<char>(c);
      } else {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        text += escaped;
      }
    }
    text += "\"\n";
  }
  WriteFile(path, Bytes(text.begin(), text.end()));
}

std::string MagicText(const uint8_t (&magic)[kMagicSize]) {
  return std::string(magic, magic + kMagicSize);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Fail("usage: sfx_fuzz_seeds <output folder> <DSA private key PEM>");
  const fs::path root = argv[1];
  DsaPrivateKey key;
  const SignResult read = ReadDsaPrivateKey(FromUtf8(argv[2]).c_str(), key);
  if (!read.ok()) Fail(read.message);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(root);
  Seeds seeds(root, key);

  const Bytes text = Text("Setup data, line one.\r\nLine two\twith a tab.\r\n");
  const Bytes binary = {0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00, 0xFF, 0xFF, 0x0A, 0x80};
  const Bytes raw = seeds.Signed(SignatureKind::RawSignature, Cat({text, binary}));
  const Bytes pe32 = PortableExecutable(seeds, false, 3);
  const Bytes pe64 = PortableExecutable(seeds, true, 0);
  const Bytes textSigned = seeds.Signed(SignatureKind::TextSignature, text, Text("\r\n"));
  const Bytes digested =
      seeds.Signed(SignatureKind::TextDigest, Cat({text, binary}), Text("\r\ntrailing bytes\r\n"));
  for (const char* target : {"signature_block", "verify"}) {
    seeds.Add(target, "raw_at_end", raw);
    seeds.Add(target, "raw_before_certificates_pe32", pe32);
    seeds.Add(target, "raw_before_certificates_pe64", pe64);
    seeds.Add(target, "text_signature", textSigned);
    seeds.Add(target, "text_digest", digested);
    seeds.Add(target, "no_block", text);
  }

  seeds.Add("package", "zlib", seeds.Package(PackMethod::kZlib, text));
  seeds.Add("package", "lzma", seeds.Package(PackMethod::kLzma, text));
  seeds.Add("package", "zlib_empty", seeds.Package(PackMethod::kZlib, {}));

  seeds.Add(
      "directory", "full",
      Directory(100, 60,
                {FileChunk("readme.txt", 10, 20, 1262304000), FileChunk("data.bin", 30, 40, 0)}));
  seeds.Add("directory", "bad_main_program",
            Cat({Chunk(kTagMode, Text(kArchiveMode)), Chunk(kTagMainProgram, Words({1, 2, 3}))}));
  seeds.Add("directory", "bad_pointer",
            Cat({Chunk(kTagMode, Text(kArchiveMode)),
                 Chunk(kTagList, Chunk(kTagFile, Cat({Chunk(kTagName, Text("a.txt")),
                                                      Chunk(kTagPointer, Words({1, 2}))})))}));

  seeds.Add("archive_open", "zlib_raw_signed",
            SetupFile(seeds, PackMethod::kZlib, SignatureKind::RawSignature));
  seeds.Add("archive_open", "zlib_digest",
            SetupFile(seeds, PackMethod::kZlib, SignatureKind::TextDigest));
  seeds.Add("archive_open", "lzma_digest",
            SetupFile(seeds, PackMethod::kLzma, SignatureKind::TextDigest));

  seeds.Add("stored_name", "names",
            Utf16Names({u"setup.exe", u"readme.txt", u"CON.txt", u"..", u"a:b", u"dir\\x",
                        u"lpt1 .log", u"name.", u"\u00e9t\u00e9.txt"}));

  DataPackerZlib zlib;
  DataPackerLzma lzma;
  const auto size = static_cast<uint32_t>(text.size());
  seeds.Add("zlib_decompress", "exact", PackerInput(zlib, text, size));
  seeds.Add("zlib_decompress", "short", PackerInput(zlib, text, size / 2));
  seeds.Add("lzma_decompress", "exact", PackerInput(lzma, text, size));
  seeds.Add("lzma_decompress", "short", PackerInput(lzma, text, size / 2));

  WriteDictionary(root / "sfx.dict",
                  {MagicText(kRawSignatureMagic), MagicText(kTextSignatureMagic),
                   MagicText(kTextDigestMagic), kArchiveMagic, kPackageMagicZlib, kPackageMagicLzma,
                   kTagMode, kTagSetupName, kTagCommandLine, kTagMainProgram, kTagList, kTagFile,
                   kTagName, kTagPointer, kArchiveMode, "MZ", "ZM", std::string("PE\0\0", 4)});
  return 0;
}
