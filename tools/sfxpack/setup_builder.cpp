#include "sfxpack/setup_builder.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "archive/sfx_format.h"
#include "common/stub_files.h"
#include "common/u16.h"
#include "sfxpack/host.h"
#include "sfxpack/keys.h"
#include "sfxpack/output_file.h"
#include "sfxpack/texts.h"
#include "signature/range_digest.h"
#include "signature/signature_block.h"

namespace sfx::pack {
namespace {

constexpr size_t kCopyPiece = 1u << 20;
constexpr uint64_t kMaxInputSize = 0xFFFFFFFFu;
const uint8_t kLineEnd[2] = {'\r', '\n'};

char16_t FoldCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
    return static_cast<char16_t>(c - 0x20);  // Latin-1 letters
  return c;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

// ---- The plan: everything checked before the output exists -----------------------

// One input, stat'ed before anything is written.
struct Input {
  const std::u16string* path = nullptr;
  host::FileStat stat;
};

// A stored file with the name it lands under and its time, both checked.
struct PlannedFile {
  const StoredFile* file = nullptr;
  Input input;
  std::u16string name;
  std::vector<uint8_t> namePayload;  // "NAME"
  uint32_t time = 0;                 // "PTRL"
};

struct BuildPlan {
  const BuildInputs* inputs = nullptr;
  std::vector<uint8_t> sfxName;      // "SFXN"
  std::vector<uint8_t> commandLine;  // "CMDL"
  Input stub, mainProgram;
  std::vector<PlannedFile> files;
  uint64_t total = 0;  // input bytes in all, for the progress
  SignatureKind outerKind = SignatureKind::RawSignature;
  std::vector<std::string> warnings;
};

PackResult ReadFailure(const std::u16string& path, const std::string& why) {
  return Failure(PackError::kReadFailed, "cannot read " + Quoted(path) + ": " + why);
}

PackResult StatInput(const std::u16string& path, Input& input) {
  input.path = &path;
  std::string why;
  if (!host::Stat(path, input.stat, why)) return ReadFailure(path, why);
  if (input.stat.directory) return ReadFailure(path, "it is a folder");
  if (input.stat.size > kMaxInputSize) {
    return Failure(PackError::kTooLarge, "cannot use " + Quoted(path) +
                                             ": it has 4 GiB or more, more than the stub can read");
  }
  return {};
}

// The single-byte payload of the setup name or command line.
PackResult TextField(const std::u16string& text, const char* what, std::vector<uint8_t>& payload) {
  if (text.find(u'\0') != std::u16string::npos) {
    return Failure(
        PackError::kBadInput,
        std::string("the ") + what + " contains a zero character, where the stub would cut it off");
  }
  if (!TextPayload(text, payload)) {
    return Failure(PackError::kBadInput,
                   std::string("the ") + what +
                       " contains a character above U+00FF, which the archive cannot hold");
  }
  return {};
}

PackResult CheckTime(int64_t time, const std::string& what) {
  if (time < 0 || time > kMaxStoredTime) {
    return Failure(
        PackError::kBadInput,
        "the time of " + what + " (" + std::to_string(time) +
            " s since 1970) lies outside 1970-01-01 .. 2106-02-07, which the archive can hold");
  }
  return {};
}

PackResult CheckKey(const BuildInputs& inputs, std::vector<std::string>& warnings) {
  if (inputs.key == nullptr)
    return Failure(PackError::kBadKey, "a private key is needed to sign the setup");
  if (inputs.textDigest) return {};
  return CheckRawKey(inputs.key, inputs.allowForeignKey, warnings);
}

// The name, time and size of stored file `index`; `plan.files` holds the
// ones before it.
PackResult PlanStoredFile(const BuildInputs& inputs, size_t index, BuildPlan& plan) {
  const StoredFile& file = inputs.files[index];
  PlannedFile planned;
  planned.file = &file;
  planned.name = file.name.empty() ? FileNameOf(file.path) : file.name;
  const std::string problem = CheckStoredName(planned.name);
  if (!problem.empty()) {
    return Failure(PackError::kBadInput, "cannot store " + Quoted(file.path) + " as " +
                                             Quoted(planned.name) + ": the name " + problem);
  }
  for (const PlannedFile& earlier : plan.files) {
    if (SameName(planned.name, earlier.name)) {
      return Failure(PackError::kBadInput, "two stored files are named " + Quoted(planned.name) +
                                               " (" + Quoted(earlier.file->path) + " and " +
                                               Quoted(file.path) +
                                               "); the second would replace the first");
    }
  }
  for (const char16_t* own : kStubOwnNames) {
    if (SameName(planned.name, own)) {
      plan.warnings.push_back(
          "the stored file " + Quoted(planned.name) +
          " has the name of a file the stub itself writes into the working directory");
    }
  }
  TextPayload(planned.name, planned.namePayload);
  PackResult step = StatInput(file.path, planned.input);
  if (!step.ok()) return step;
  const int64_t time =
      inputs.sourceDateEpoch ? *inputs.sourceDateEpoch : planned.input.stat.writeTime;
  if (!(step = CheckTime(time, Quoted(file.path))).ok()) return step;
  planned.time = static_cast<uint32_t>(time);
  plan.total += planned.input.stat.size;
  plan.files.push_back(std::move(planned));
  return {};
}

PackResult PlanBuild(const BuildInputs& inputs, BuildPlan& plan) {
  plan.inputs = &inputs;
  plan.outerKind = inputs.textDigest ? SignatureKind::TextDigest : SignatureKind::RawSignature;
  PackResult step = CheckKey(inputs, plan.warnings);
  if (!step.ok()) return step;
  if (!(step = TextField(inputs.sfxName, "setup name", plan.sfxName)).ok()) return step;
  if (!(step = TextField(inputs.commandLine, "command line", plan.commandLine)).ok()) return step;
  if (inputs.sourceDateEpoch &&
      !(step = CheckTime(*inputs.sourceDateEpoch, "SOURCE_DATE_EPOCH")).ok())
    return step;
  if (!(step = StatInput(inputs.stubPath, plan.stub)).ok()) return step;
  if (!(step = StatInput(inputs.mainProgramPath, plan.mainProgram)).ok()) return step;
  plan.total = plan.stub.stat.size + plan.mainProgram.stat.size;
  plan.files.reserve(inputs.files.size());
  for (size_t i = 0; i < inputs.files.size(); ++i) {
    if (!(step = PlanStoredFile(inputs, i, plan)).ok()) return step;
  }
  return {};
}

// ---- The writers: one per section of the layout -----------------------------------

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
  // The block that closes the file: written, but outside the digest.
  bool WriteClosingBlock(const std::vector<uint8_t>& block, std::string& error) {
    return out_.Write(block.data(), block.size(), error);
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

// Where a stretch landed in the output, and its time for a "PTRL".
struct Placed {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t time = 0;
};

PackResult ReadWhole(const Input& input, std::vector<uint8_t>& bytes) {
  host::File file;
  std::string why;
  if (!file.OpenRead(*input.path, why)) return ReadFailure(*input.path, why);
  bytes.resize(static_cast<size_t>(input.stat.size));
  if (!bytes.empty() && !file.Read(bytes.data(), bytes.size(), why))
    return ReadFailure(*input.path, why);
  return {};
}

// Copies the input to the output in pieces; `also` (may be null) digests
// the same bytes. `tail` receives the last up to 8 bytes.
PackResult CopyInput(const Input& input, SetupWriter& writer, RangeDigest* also,
                     uint8_t tail[kMagicSize]) {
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

// Appends the block of `kind` over `bytes` to them.
PackResult AppendBlock(SignatureKind kind, const DsaPrivateKey& key, std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> block;
  const SignResult signing = SignBuffer(kind, &key, bytes.data(), bytes.size(), block);
  if (!signing.ok()) return SigningFailure(signing);
  bytes.insert(bytes.end(), block.begin(), block.end());
  return {};
}

// A package of `bytes` and the raw signature block over it.
// `lzma` (may be null) is a packer kept for the next packages.
PackResult PackageWithBlock(PackMethod method, const std::vector<uint8_t>& bytes,
                            const DsaPrivateKey& key, const std::u16string& what,
                            std::vector<uint8_t>& out, DataPackerLzma* lzma = nullptr) {
  const Result packed =
      MakePackage(method, bytes.data(), static_cast<uint32_t>(bytes.size()), out, lzma);
  if (packed == kErrorNotEnoughMemory) {
    return Failure(PackError::kOutOfMemory, "cannot pack " + Quoted(what) + ": not enough memory",
                   packed);
  }
  if (packed != kSuccess) {
    return Failure(PackError::kPackFailed, "cannot pack " + Quoted(what) + ": the packer failed",
                   packed);
  }
  return AppendBlock(SignatureKind::RawSignature, key, out);
}

// 1. The stub's image, closed by its own raw signature block.
PackResult WriteStub(const BuildPlan& plan, SetupWriter& writer) {
  writer.Report(plan.inputs->stubPath);
  RangeDigest stubDigest(SignatureKind::RawSignature);
  uint8_t tail[kMagicSize] = {};
  const PackResult copied = CopyInput(plan.stub, writer, &stubDigest, tail);
  if (!copied.ok()) return copied;
  const bool signedAlready = plan.stub.stat.size >= kRawSignatureBlockSize &&
                             std::memcmp(tail, kRawSignatureMagic, kMagicSize) == 0;
  if (signedAlready) return {};
  uint8_t digest[kDigestSize];
  stubDigest.Finish(digest);
  std::vector<uint8_t> block;
  const SignResult signing =
      MakeSignatureBlock(SignatureKind::RawSignature, plan.inputs->key, digest, block);
  if (!signing.ok()) return SigningFailure(signing);
  std::string why;
  if (!writer.Write(block, why)) return writer.Failed(why);
  return {};
}

// The bytes a package or text file is stored as.
PackResult StoredForm(const BuildPlan& plan, const PlannedFile& planned,
                      std::vector<uint8_t>& stored, DataPackerLzma& lzma) {
  const StoredFile& file = *planned.file;
  std::vector<uint8_t> bytes;
  PackResult step = ReadWhole(planned.input, bytes);
  if (!step.ok()) return step;
  if (file.form == StoredFile::Form::kPackage) {
    return PackageWithBlock(file.method, bytes, *plan.inputs->key, file.path, stored, &lzma);
  }
  const std::string problem = CheckText(bytes.data(), bytes.size());
  if (!problem.empty()) {
    return Failure(PackError::kBadInput,
                   "cannot store " + Quoted(file.path) + " as text: " + problem);
  }
  stored = std::move(bytes);
  stored.insert(stored.end(), kLineEnd, kLineEnd + 2);
  return AppendBlock(SignatureKind::TextSignature, *plan.inputs->key, stored);
}

// Makes the stored forms of the packages and texts on worker threads, one
// core each, ahead of the writer but at most kFormWindow files ahead of it,
// so memory stays bounded; the writer takes them in the files' order. Each
// form is what StoredForm makes on one thread, so the setup is byte for
// byte the same whatever the number of threads.
class StoredFormMaker {
 public:
  explicit StoredFormMaker(const BuildPlan& plan) : plan_(plan) {
    for (size_t i = 0; i < plan.files.size(); ++i) {
      if (plan.files[i].file->form != StoredFile::Form::kAsIs) order_.push_back(i);
    }
    const unsigned cores = plan.inputs->jobs != 0
                               ? plan.inputs->jobs
                               : std::max(1u, std::thread::hardware_concurrency());
    const size_t threads = std::min<size_t>(cores, order_.size());
    window_ = std::max<size_t>(2, 2 * threads);
    for (size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { Work(); });
  }
  ~StoredFormMaker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  StoredFormMaker(const StoredFormMaker&) = delete;
  StoredFormMaker& operator=(const StoredFormMaker&) = delete;

  // Waits for the form of file `index` (a package or text; taken in
  // increasing order) and hands it over.
  PackResult Take(size_t index, std::vector<uint8_t>& stored) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_.count(index) != 0; });
    auto found = done_.find(index);
    PackResult result = std::move(found->second.first);
    stored = std::move(found->second.second);
    done_.erase(found);
    ++taken_;
    lock.unlock();
    changed_.notify_all();
    return result;
  }

 private:
  void Work() {
    // This thread's LZMA packer, its encoder made once for all its files.
    // (An object the thread owns, not a thread_local one: the Windows
    // runtime frees thread_local storage before running its destructor.)
    DataPackerLzma lzma;
    for (;;) {
      size_t index;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock,
                      [&] { return stop_ || next_ >= order_.size() || next_ < taken_ + window_; });
        if (stop_ || next_ >= order_.size()) return;
        index = order_[next_++];
      }
      std::pair<PackResult, std::vector<uint8_t>> made;
      try {
        made.first = StoredForm(plan_, plan_.files[index], made.second, lzma);
      } catch (const std::bad_alloc&) {
        made.first =
            Failure(PackError::kOutOfMemory,
                    "cannot store " + Quoted(plan_.files[index].file->path) + ": not enough memory",
                    kErrorNotEnoughMemory);
        made.second.clear();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_[index] = std::move(made);
      }
      changed_.notify_all();
    }
  }

  const BuildPlan& plan_;
  std::vector<size_t> order_;  // the files whose forms are made, in order
  size_t window_ = 2;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t next_ = 0;   // the next of order_ to start
  size_t taken_ = 0;  // how many the writer has taken
  std::map<size_t, std::pair<PackResult, std::vector<uint8_t>>> done_;
  bool stop_ = false;
  std::vector<std::thread> threads_;  // last: started when all else is ready
};

// 2. One stored file, in its landing form (made by `maker`).
PackResult WriteStoredFile(const BuildPlan& plan, size_t index, StoredFormMaker& maker,
                           SetupWriter& writer, Placed& placed) {
  const PlannedFile& planned = plan.files[index];
  const StoredFile& file = *planned.file;
  placed.offset = writer.offset();
  placed.time = planned.time;
  writer.Report(file.path);
  if (file.form == StoredFile::Form::kAsIs) {
    const PackResult copied = CopyInput(planned.input, writer, nullptr, nullptr);
    if (!copied.ok()) return copied;
  } else {
    std::vector<uint8_t> stored;
    const PackResult formed = maker.Take(index, stored);
    if (!formed.ok()) return formed;
    std::string why;
    if (!writer.Write(stored, why)) return writer.Failed(why);
    writer.Advance(planned.input.stat.size, file.path);
  }
  placed.length = writer.offset() - placed.offset;
  return {};
}

// 3. The main program's package.
PackResult WriteMainProgram(const BuildPlan& plan, SetupWriter& writer, Placed& placed) {
  const BuildInputs& inputs = *plan.inputs;
  writer.Report(inputs.mainProgramPath);
  std::vector<uint8_t> bytes, stored;
  PackResult step = ReadWhole(plan.mainProgram, bytes);
  if (!step.ok()) return step;
  if (!(step =
            PackageWithBlock(inputs.mainMethod, bytes, *inputs.key, inputs.mainProgramPath, stored))
           .ok()) {
    return step;
  }
  placed.offset = writer.offset();
  std::string why;
  if (!writer.Write(stored, why)) return writer.Failed(why);
  placed.length = writer.offset() - placed.offset;
  writer.Advance(plan.mainProgram.stat.size, inputs.mainProgramPath);
  return {};
}

std::vector<uint8_t> DirectoryBytes(const BuildPlan& plan, const Placed& main,
                                    const std::vector<Placed>& placed) {
  std::vector<uint8_t> directory;
  AppendChunk(directory, kTagMode,
              std::vector<uint8_t>(kArchiveMode, kArchiveMode + sizeof kArchiveMode - 1));
  AppendChunk(directory, kTagSetupName, plan.sfxName);
  AppendChunk(directory, kTagCommandLine, plan.commandLine);
  std::vector<uint8_t> pointer;
  AppendUInt32(pointer, main.offset);
  AppendUInt32(pointer, main.length);
  AppendChunk(directory, kTagMainProgram, pointer);
  std::vector<uint8_t> list;
  for (size_t i = 0; i < placed.size(); ++i) {
    std::vector<uint8_t> entry;
    AppendChunk(entry, kTagName, plan.files[i].namePayload);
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

// 4. The directory package; `directoryOffset` receives where it starts.
PackResult WriteDirectory(const BuildPlan& plan, const Placed& main,
                          const std::vector<Placed>& placed, SetupWriter& writer,
                          uint32_t& directoryOffset) {
  directoryOffset = writer.offset();
  std::vector<uint8_t> stored;
  const PackResult packed =
      PackageWithBlock(plan.inputs->directoryMethod, DirectoryBytes(plan, main, placed),
                       *plan.inputs->key, u"the directory", stored);
  if (!packed.ok()) return packed;
  std::string why;
  if (!writer.Write(stored, why)) return writer.Failed(why);
  return {};
}

// 5. The trailer, and for the text digest form the CR LF in front of its block.
PackResult WriteTrailer(const BuildPlan& plan, uint32_t directoryOffset, SetupWriter& writer) {
  std::vector<uint8_t> trailer;
  AppendUInt32(trailer, directoryOffset);
  trailer.insert(trailer.end(), kArchiveMagic, kArchiveMagic + kArchiveMagicSize);
  if (plan.inputs->textDigest) trailer.insert(trailer.end(), kLineEnd, kLineEnd + 2);
  std::string why;
  if (!writer.Write(trailer, why)) return writer.Failed(why);
  return {};
}

// 6. The block over everything in front of it.
PackResult WriteClosingBlock(const BuildPlan& plan, SetupWriter& writer) {
  uint8_t digest[kDigestSize];
  writer.FinishDigest(digest);
  std::vector<uint8_t> block;
  const SignResult signing = MakeSignatureBlock(plan.outerKind, plan.inputs->key, digest, block);
  if (!signing.ok()) return SigningFailure(signing);
  std::string why;
  if (!writer.WriteClosingBlock(block, why)) return writer.Failed(why);
  return {};
}

PackResult WriteSetup(const BuildPlan& plan, SetupWriter& writer) {
  PackResult step = WriteStub(plan, writer);
  if (!step.ok()) return step;
  std::vector<Placed> placed(plan.files.size());
  {
    StoredFormMaker maker(plan);
    for (size_t i = 0; i < plan.files.size(); ++i) {
      if (!(step = WriteStoredFile(plan, i, maker, writer, placed[i])).ok()) return step;
    }
  }
  Placed main;
  if (!(step = WriteMainProgram(plan, writer, main)).ok()) return step;
  uint32_t directoryOffset = 0;
  if (!(step = WriteDirectory(plan, main, placed, writer, directoryOffset)).ok()) return step;
  if (!(step = WriteTrailer(plan, directoryOffset, writer)).ok()) return step;
  return WriteClosingBlock(plan, writer);
}

PackResult Build(const BuildInputs& inputs, const std::u16string& outputPath,
                 const ProgressFn& progress) {
  BuildPlan plan;
  const PackResult planned = PlanBuild(inputs, plan);
  if (!planned.ok()) return planned;

  OutputFile out;
  std::string why;
  if (!out.Open(outputPath, why)) return Failure(PackError::kWriteFailed, why);
  SetupWriter writer(out, plan.outerKind, plan.total, progress);
  const PackResult written = WriteSetup(plan, writer);
  if (!written.ok()) return written;
  if (!out.Commit(why)) return Failure(PackError::kWriteFailed, why);
  writer.Report(u"");
  PackResult outcome;
  outcome.warnings = std::move(plan.warnings);
  return outcome;
}

}  // namespace

PackResult CheckRawKey(const DsaPrivateKey* key, bool allowForeignKey,
                       std::vector<std::string>& warnings) {
  if (key == nullptr)
    return Failure(PackError::kBadKey, "a private key is needed to sign the setup");
  const int slot = FindKeySlot(*key);
  if (slot == 3) {
    return Failure(
        PackError::kBadKey,
        "the key is the one of key slot 3, which signs text blocks only: the stub never checks a "
        "raw "
        "signature block with it (use the key of slot 0, 1 or 2, or the text digest form)");
  }
  if (slot < 0) {
    if (!allowForeignKey) {
      return Failure(PackError::kForeignKey,
                     "the key belongs to none of this build's key slots, so this build's stub "
                     "would refuse the "
                     "setup (a foreign key must be allowed explicitly)");
    }
    warnings.push_back(
        "the key belongs to none of this build's key slots: this build's stub will refuse the "
        "setup");
  }
  return {};
}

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
  if (name.find_first_of(u"\\/:") != std::u16string::npos)
    return "is not a plain file name (it has \\, / or :)";
  if (name == u"." || name == u"..") return "is not a plain file name";
  if (name.back() == u'.' || name.back() == u' ') return "ends in a dot or a blank";
  return "is a reserved device name";
}

std::string CheckText(const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = bytes[i];
    if (b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7E)) continue;
    return "byte " + ByteText(b) + " at offset " + std::to_string(i) +
           " is not plain text (a text holds tab, CR, LF and the characters 0x20 to 0x7E)";
  }
  const char* magic = reinterpret_cast<const char*>(kTextSignatureMagic);
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  if (text.find(std::string_view(magic, kMagicSize)) != std::string_view::npos) {
    return "it already holds \"KVXSignA\" (a text signature block?); store it as it is instead";
  }
  return {};
}

PackResult BuildSetup(const BuildInputs& inputs, const std::u16string& outputPath,
                      const ProgressFn& progress) {
  try {
    return Build(inputs, outputPath, progress);
  } catch (const std::bad_alloc&) {
    return OutOfMemory("to build " + Quoted(outputPath));
  } catch (const std::exception& error) {
    return Failure(PackError::kWriteFailed,
                   "cannot build " + Quoted(outputPath) + ": " + error.what());
  }
}

}  // namespace sfx::pack
