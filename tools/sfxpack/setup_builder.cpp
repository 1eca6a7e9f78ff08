#include "sfxpack/setup_builder.h"

#include <cstring>
#include <memory>
#include <new>

#include "archive/sfx_format.h"
#include "common/u16.h"
#include "sfxpack/host.h"
#include "sfxpack/output_file.h"
#include "signature/range_digest.h"
#include "signature/signature_block.h"

namespace sfx::pack {
namespace {

constexpr size_t kCopyPiece = 1u << 20;
constexpr uint64_t kMaxInputSize = 0xFFFFFFFFu;
const uint8_t kLineEnd[2] = {'\r', '\n'};

// Names of files that the stub itself writes into the working directory.
const char16_t* const kStubOwnNames[] = {u"setup.ovr", u"norvel.setup", u"SetupGUI.dll", u"kvxOfferTool.exe"};

char16_t FoldCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);   // Latin-1 letters
  return c;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

std::string Hex2(unsigned value) {
  static const char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[(value >> 4) & 15] + kDigits[value & 15];
}

// One input, stat'ed before anything is written.
struct Input {
  const std::u16string* path = nullptr;
  host::FileStat stat;
};

// Everything written to the output goes through here: the bytes, the
// offset, the digest of the block that closes the file, the progress.
class SetupWriter {
 public:
  SetupWriter(OutputFile& out, SignatureKind outerKind, uint64_t total, const ProgressFn& progress)
      : out_(out), digest_(outerKind), total_(total), progress_(progress) {}

  bool Write(const uint8_t* data, size_t size, std::string& error) {
    if (!out_.Write(data, size, error)) return false;
    digest_.Update(data, size);
    return true;
  }
  bool Write(const std::vector<uint8_t>& bytes, std::string& error) {
    return Write(bytes.data(), bytes.size(), error);
  }

  // The offset the next byte lands at; below 4 GiB, as OutputFile enforces.
  uint32_t offset() const { return static_cast<uint32_t>(out_.size()); }

  // The failure of a Write, as the build reports it.
  PackResult Failed(const std::string& message) const {
    return Failure(out_.overLimit() ? PackError::kTooLarge : PackError::kWriteFailed, message);
  }

  void FinishDigest(uint8_t digest[kDigestSize]) { digest_.Finish(digest); }

  void Advance(uint64_t bytes, std::u16string_view item) {
    done_ += bytes;
    Report(item);
  }
  void Report(std::u16string_view item) {
    if (!progress_) return;
    BuildProgress state;
    state.done = done_ < total_ ? done_ : total_;
    state.total = total_;
    state.item = item;
    progress_(state);
  }

 private:
  OutputFile& out_;
  RangeDigest digest_;
  uint64_t done_ = 0;
  uint64_t total_;
  const ProgressFn& progress_;
};

PackResult ReadFailure(const std::u16string& path, const std::string& why) {
  return Failure(PackError::kReadFailed, "cannot read " + Quoted(path) + ": " + why);
}


PackResult SignFailure(const SignResult& signing) {
  return Failure(PackError::kBadKey, "cannot sign: " + signing.message, signing.code);
}

PackResult StatInput(const std::u16string& path, Input& input) {
  input.path = &path;
  std::string why;
  if (!host::Stat(path, input.stat, why)) return ReadFailure(path, why);
  if (input.stat.directory) return ReadFailure(path, "it is a folder");
  if (input.stat.size > kMaxInputSize) {
    return Failure(PackError::kTooLarge,
                   "cannot use " + Quoted(path) + ": it has 4 GiB or more, more than the stub can read");
  }
  return {};
}

PackResult ReadWhole(const Input& input, std::vector<uint8_t>& bytes) {
  host::File file;
  std::string why;
  if (!file.OpenRead(*input.path, why)) return ReadFailure(*input.path, why);
  bytes.resize(static_cast<size_t>(input.stat.size));
  if (!bytes.empty() && !file.Read(bytes.data(), bytes.size(), why)) return ReadFailure(*input.path, why);
  return {};
}

// Copies the input to the output in pieces; `also` (may be null) digests
// the same bytes. `tail` receives the last up to 8 bytes.
PackResult CopyInput(const Input& input, SetupWriter& writer, RangeDigest* also, uint8_t tail[kMagicSize]) {
  host::File file;
  std::string why;
  if (!file.OpenRead(*input.path, why)) return ReadFailure(*input.path, why);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyPiece]);
  uint64_t left = input.stat.size;
  while (left != 0) {
    const size_t piece = left < kCopyPiece ? static_cast<size_t>(left) : kCopyPiece;
    if (!file.Read(buffer.get(), piece, why)) return ReadFailure(*input.path, why);
    if (!writer.Write(buffer.get(), piece, why)) return writer.Failed(why);
    if (also != nullptr) also->Update(buffer.get(), piece);
    // Keep the last bytes of the file for the caller's look at its end.
    if (tail != nullptr) {
      if (piece >= kMagicSize) {
        std::memcpy(tail, buffer.get() + piece - kMagicSize, kMagicSize);
      } else {
        std::memmove(tail, tail + piece, kMagicSize - piece);
        std::memcpy(tail + kMagicSize - piece, buffer.get(), piece);
      }
    }
    left -= piece;
    writer.Advance(piece, *input.path);
  }
  return {};
}

// A package of `bytes` and the raw signature block over it.
PackResult PackageWithBlock(PackMethod method, const std::vector<uint8_t>& bytes, const DsaPrivateKey& key,
                            const std::u16string& what, std::vector<uint8_t>& out) {
  const Result packed = MakePackage(method, bytes.data(), static_cast<uint32_t>(bytes.size()), out);
  if (packed == kErrorNotEnoughMemory) {
    return Failure(PackError::kReadFailed, "cannot pack " + Quoted(what) + ": not enough memory", packed);
  }
  if (packed != kSuccess) {
    return Failure(PackError::kReadFailed, "cannot pack " + Quoted(what) + ": the packer failed", packed);
  }
  std::vector<uint8_t> block;
  const SignResult signing = SignBuffer(SignatureKind::RawSignature, &key, out.data(), out.size(), block);
  if (!signing.ok()) return SignFailure(signing);
  out.insert(out.end(), block.begin(), block.end());
  return {};
}

// The single-byte payload of the setup name or command line.
PackResult TextField(const std::u16string& text, const char* what, std::vector<uint8_t>& payload) {
  if (text.find(u'\0') != std::u16string::npos) {
    return Failure(PackError::kBadInput, std::string("the ") + what +
                                             " contains a zero character, where the stub would cut it off");
  }
  if (!TextPayload(text, payload)) {
    return Failure(PackError::kBadInput, std::string("the ") + what +
                                             " contains a character above U+00FF, which the archive cannot hold");
  }
  return {};
}

PackResult CheckTime(int64_t time, const std::string& what) {
  if (time < 0 || time > kMaxStoredTime) {
    return Failure(PackError::kBadInput,
                   "the time of " + what + " (" + std::to_string(time) +
                       " s since 1970) lies outside 1970-01-01 .. 2106-02-07, which the archive can hold");
  }
  return {};
}

// Which key slots the outer raw block may be signed with.
PackResult CheckKeySlot(const SetupSpec& setupSpec, std::vector<std::string>& warnings) {
  if (setupSpec.textDigest) return {};
  const int slot = FindKeySlot(*setupSpec.key);
  if (slot == 3) {
    return Failure(PackError::kBadKey,
                   "the key is the one of key slot 3, which signs text blocks only: the stub never checks a raw "
                   "signature block with it (use the key of slot 0, 1 or 2, or the text digest form)");
  }
  if (slot < 0) {
    if (!setupSpec.allowForeignKey) {
      return Failure(PackError::kBadKey,
                     "the key belongs to none of this build's key slots, so this build's stub would refuse the "
                     "setup (a foreign key must be allowed explicitly)");
    }
    warnings.push_back("the key belongs to none of this build's key slots: this build's stub will refuse the setup");
  }
  return {};
}

struct Placed {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t time = 0;
};

std::vector<uint8_t> DirectoryBytes(const std::vector<uint8_t>& sfxName, const std::vector<uint8_t>& commandLine,
                                    const Placed& main, const std::vector<std::vector<uint8_t>>& names,
                                    const std::vector<Placed>& placed) {
  std::vector<uint8_t> directory;
  AppendChunk(directory, kTagMode, std::vector<uint8_t>(kArchiveMode, kArchiveMode + sizeof kArchiveMode - 1));
  AppendChunk(directory, kTagSetupName, sfxName);
  AppendChunk(directory, kTagCommandLine, commandLine);
  std::vector<uint8_t> pointer;
  AppendUInt32(pointer, main.offset);
  AppendUInt32(pointer, main.length);
  AppendChunk(directory, kTagMainProgram, pointer);
  std::vector<uint8_t> list;
  for (size_t i = 0; i < placed.size(); ++i) {
    std::vector<uint8_t> entry;
    AppendChunk(entry, kTagName, names[i]);
    pointer.clear();
    AppendUInt32(pointer, placed[i].offset);
    AppendUInt32(pointer, placed[i].length);
    AppendUInt32(pointer, placed[i].time);
    AppendChunk(entry, kTagPointer, pointer);
    AppendChunk(list, kTagFile, entry);
  }
  AppendChunk(directory, kTagList, list);
  return directory;
}

PackResult Build(const SetupSpec& setupSpec, const std::u16string& outputPath, const ProgressFn& progress) {
  PackResult outcome;
  if (setupSpec.key == nullptr) return Failure(PackError::kBadKey, "a private key is needed to sign the setup");
  PackResult step = CheckKeySlot(setupSpec, outcome.warnings);
  if (!step.ok()) return step;

  // Everything that can be checked is checked before the output exists.
  std::vector<uint8_t> sfxName, commandLine;
  if (!(step = TextField(setupSpec.sfxName, "setup name", sfxName)).ok()) return step;
  if (!(step = TextField(setupSpec.commandLine, "command line", commandLine)).ok()) return step;
  if (setupSpec.sourceDateEpoch && !(step = CheckTime(*setupSpec.sourceDateEpoch, "SOURCE_DATE_EPOCH")).ok()) return step;

  Input stub, mainProgram;
  if (!(step = StatInput(setupSpec.stubPath, stub)).ok()) return step;
  if (!(step = StatInput(setupSpec.mainProgramPath, mainProgram)).ok()) return step;
  uint64_t total = stub.stat.size + mainProgram.stat.size;

  const size_t count = setupSpec.files.size();
  std::vector<Input> inputs(count);
  std::vector<std::u16string> names(count);
  std::vector<std::vector<uint8_t>> namePayloads(count);
  std::vector<Placed> placed(count);
  for (size_t i = 0; i < count; ++i) {
    const StoredFile& file = setupSpec.files[i];
    names[i] = file.name.empty() ? FileNameOf(file.path) : file.name;
    const std::string problem = CheckStoredName(names[i]);
    if (!problem.empty()) {
      return Failure(PackError::kBadInput,
                     "cannot store " + Quoted(file.path) + " as " + Quoted(names[i]) + ": the name " + problem);
    }
    for (size_t j = 0; j < i; ++j) {
      if (SameName(names[i], names[j])) {
        return Failure(PackError::kBadInput, "two stored files are named " + Quoted(names[i]) + " (" +
                                                 Quoted(setupSpec.files[j].path) + " and " + Quoted(file.path) +
                                                 "); the second would replace the first");
      }
    }
    for (const char16_t* own : kStubOwnNames) {
      if (SameName(names[i], own)) {
        outcome.warnings.push_back("the stored file " + Quoted(names[i]) +
                                   " has the name of a file the stub itself writes into the working directory");
      }
    }
    TextPayload(names[i], namePayloads[i]);
    if (!(step = StatInput(file.path, inputs[i])).ok()) return step;
    const int64_t time = setupSpec.sourceDateEpoch ? *setupSpec.sourceDateEpoch : inputs[i].stat.writeTime;
    if (!(step = CheckTime(time, Quoted(file.path))).ok()) return step;
    placed[i].time = static_cast<uint32_t>(time);
    total += inputs[i].stat.size;
  }

  OutputFile out;
  std::string why;
  if (!out.Open(outputPath, why)) return Failure(PackError::kWriteFailed, why);
  const SignatureKind outerKind = setupSpec.textDigest ? SignatureKind::TextDigest : SignatureKind::RawSignature;
  SetupWriter writer(out, outerKind, total, progress);
  writer.Report(setupSpec.stubPath);

  // 1. The stub's image, closed by its own raw signature block.
  {
    RangeDigest stubDigest(SignatureKind::RawSignature);
    uint8_t tail[kMagicSize] = {};
    if (!(step = CopyInput(stub, writer, &stubDigest, tail)).ok()) return step;
    const bool signedAlready =
        stub.stat.size >= kRawSignatureBlockSize && std::memcmp(tail, kRawSignatureMagic, kMagicSize) == 0;
    if (!signedAlready) {
      uint8_t digest[kDigestSize];
      stubDigest.Finish(digest);
      std::vector<uint8_t> block;
      const SignResult signing = MakeSignatureBlock(SignatureKind::RawSignature, setupSpec.key, digest, block);
      if (!signing.ok()) return SignFailure(signing);
      if (!writer.Write(block, why)) return writer.Failed(why);
    }
  }

  // 2. The stored files, each in its landing form.
  for (size_t i = 0; i < count; ++i) {
    const StoredFile& file = setupSpec.files[i];
    placed[i].offset = writer.offset();
    writer.Report(file.path);
    if (file.form == StoredFile::Form::kAsIs) {
      if (!(step = CopyInput(inputs[i], writer, nullptr, nullptr)).ok()) return step;
    } else {
      std::vector<uint8_t> bytes, stored;
      if (!(step = ReadWhole(inputs[i], bytes)).ok()) return step;
      if (file.form == StoredFile::Form::kPackage) {
        if (!(step = PackageWithBlock(file.method, bytes, *setupSpec.key, file.path, stored)).ok()) return step;
      } else {
        const std::string problem = CheckText(bytes.data(), bytes.size());
        if (!problem.empty()) {
          return Failure(PackError::kBadInput, "cannot store " + Quoted(file.path) + " as text: " + problem);
        }
        stored = std::move(bytes);
        stored.insert(stored.end(), kLineEnd, kLineEnd + 2);
        std::vector<uint8_t> block;
        const SignResult signing =
            SignBuffer(SignatureKind::TextSignature, setupSpec.key, stored.data(), stored.size(), block);
        if (!signing.ok()) return SignFailure(signing);
        stored.insert(stored.end(), block.begin(), block.end());
      }
      if (!writer.Write(stored, why)) return writer.Failed(why);
      writer.Advance(inputs[i].stat.size, file.path);
    }
    placed[i].length = writer.offset() - placed[i].offset;
  }

  // 3. The main program's package.
  Placed main;
  {
    writer.Report(setupSpec.mainProgramPath);
    std::vector<uint8_t> bytes, stored;
    if (!(step = ReadWhole(mainProgram, bytes)).ok()) return step;
    if (!(step = PackageWithBlock(setupSpec.mainMethod, bytes, *setupSpec.key, setupSpec.mainProgramPath, stored)).ok()) {
      return step;
    }
    main.offset = writer.offset();
    if (!writer.Write(stored, why)) return writer.Failed(why);
    main.length = writer.offset() - main.offset;
    writer.Advance(mainProgram.stat.size, setupSpec.mainProgramPath);
  }

  // 4. The directory, 5. the trailer.
  const uint32_t directoryOffset = writer.offset();
  {
    const std::vector<uint8_t> directory = DirectoryBytes(sfxName, commandLine, main, namePayloads, placed);
    std::vector<uint8_t> stored;
    if (!(step = PackageWithBlock(setupSpec.directoryMethod, directory, *setupSpec.key, u"the directory", stored)).ok()) {
      return step;
    }
    AppendUInt32(stored, directoryOffset);
    stored.insert(stored.end(), kArchiveMagic, kArchiveMagic + kArchiveMagicSize);
    if (setupSpec.textDigest) stored.insert(stored.end(), kLineEnd, kLineEnd + 2);
    if (!writer.Write(stored, why)) return writer.Failed(why);
  }

  // 6. The block over everything in front of it.
  {
    uint8_t digest[kDigestSize];
    writer.FinishDigest(digest);
    std::vector<uint8_t> block;
    const SignResult signing = MakeSignatureBlock(outerKind, setupSpec.key, digest, block);
    if (!signing.ok()) return SignFailure(signing);
    if (!out.Write(block.data(), block.size(), why)) return writer.Failed(why);
  }
  if (!out.Commit(why)) return Failure(PackError::kWriteFailed, why);
  writer.Report(u"");
  return outcome;
}

}  // namespace

std::u16string FileNameOf(const std::u16string& path) {
  size_t start = path.size();
  while (start > 0 && !host::IsPathSeparator(path[start - 1])) --start;
  return path.substr(start);
}

std::string CheckStoredName(const std::u16string& name) {
  for (char16_t c : name) {
    if (c > 0xFF) return "has a character above U+00FF, which the archive cannot hold";
    if (c < 0x20 || c == 0x7F) return "has a control character";
    if (c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*') {
      return "has one of the characters < > \" | ? *, which Windows does not allow in file names";
    }
  }
  if (IsSafeStoredName(name)) return {};
  if (name.empty()) return "is empty";
  if (name.find_first_of(u"\\/:") != std::u16string::npos) return "is not a plain file name (it has \\, / or :)";
  if (name == u"." || name == u"..") return "is not a plain file name";
  if (name.back() == u'.' || name.back() == u' ') return "ends in a dot or a blank";
  return "is a reserved device name";
}

std::string CheckText(const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = bytes[i];
    if (b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7E)) continue;
    return "byte " + Hex2(b) + " at offset " + std::to_string(i) +
           " is not plain text (a text holds tab, CR, LF and the characters 0x20 to 0x7E)";
  }
  const char* magic = reinterpret_cast<const char*>(kTextSignatureMagic);
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  if (text.find(std::string_view(magic, kMagicSize)) != std::string_view::npos) {
    return "it already holds \"KVXSignA\" (a text signature block?); store it as it is instead";
  }
  return {};
}

PackResult BuildSetup(const SetupSpec& setupSpec, const std::u16string& outputPath, const ProgressFn& progress) {
  try {
    return Build(setupSpec, outputPath, progress);
  } catch (const std::bad_alloc&) {
    return Failure(PackError::kReadFailed, "not enough memory to build " + Quoted(outputPath),
                   kErrorNotEnoughMemory);
  } catch (const std::exception& error) {
    return Failure(PackError::kWriteFailed, "cannot build " + Quoted(outputPath) + ": " + error.what());
  }
}

}  // namespace sfx::pack
