#include "sfxpack/setup_builder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "archive/sfx_format.h"
#include "common/stub_files.h"
#include "common/u16.h"
#include "sfxpack/form_maker.h"
#include "sfxpack/guarded.h"
#include "sfxpack/host.h"
#include "sfxpack/keys.h"
#include "package/package_stream.h"
#include "sfxpack/output_file.h"
#include "sfxpack/spool.h"
#include "sfxpack/texts.h"
#include "signature/range_digest.h"
#include "signature/signature_block.h"

namespace sfx::pack {
namespace {

// Inputs are read, and stored forms copied, in pieces of this size.
constexpr size_t kPiece = 1u << 20;
// A stored form keeps this much in memory while it waits for the writer;
// the rest goes to a temporary file beside the output.
constexpr size_t kSpoolMemory = 4u << 20;
constexpr uint64_t kMaxInputSize = 0xFFFFFFFFu;
const uint8_t kLineEnd[2] = {'\r', '\n'};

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
  std::vector<StoredFile::Form> landed;  // per stored file, once written
};

PackResult StatInput(const std::u16string& path, Input& input) {
  input.path = &path;
  std::string why;
  if (!host::Stat(path, input.stat, why)) return CannotRead(path, why);
  if (input.stat.directory) return CannotRead(path, "it is a folder");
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
    if (SameStoredName(planned.name, earlier.name)) {
      return Failure(PackError::kBadInput, "two stored files are named " + Quoted(planned.name) +
                                               " (" + Quoted(earlier.file->path) + " and " +
                                               Quoted(file.path) +
                                               "); the second would replace the first");
    }
  }
  for (const char16_t* own : kStubOwnNames) {
    if (SameStoredName(planned.name, own)) {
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

// ---- Progress ------------------------------------------------------------------

// The progress of a build, fed from every thread and reported on the
// writer's. The items are numbered in the order they are written: the stub
// (0), the stored files (1 + index), the main program (last).
class BuildTracker {
 public:
  BuildTracker(const BuildPlan& plan, const ProgressFn& progress)
      : progress_(progress), total_(plan.total) {
    // Stored files by the names the setup gives them; the stub and the main
    // program, which have none, by their files' names.
    names_.push_back(FileNameOf(plan.inputs->stubPath));
    for (const PlannedFile& file : plan.files) names_.push_back(file.name);
    names_.push_back(FileNameOf(plan.inputs->mainProgramPath));
  }

  size_t StubItem() const { return 0; }
  size_t FileItem(size_t index) const { return 1 + index; }
  size_t MainItem() const { return names_.size() - 1; }

  // Any thread: work on `item` began, `bytes` of input were worked
  // through, that work on the item ended. An item may be worked on twice
  // at once (its form made by a worker while the writer waits for it); it
  // counts as one, until both are done with it.
  void Start(size_t item) {
    std::lock_guard<std::mutex> lock(mutex_);
    working_.insert(item);
  }
  void Add(uint64_t bytes) { done_.fetch_add(bytes, std::memory_order_relaxed); }
  void Finish(size_t item) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = working_.find(item);
    if (found != working_.end()) working_.erase(found);
  }

  // The writer's thread only. Calls the callback when the files worked on
  // changed, and when bytes moved at most every kReportInterval, so that
  // the workers only count and the caller is not flooded.
  void Report() { Report(false); }
  // The last report: every input counted, nothing worked on.
  void ReportEnd() { Report(true); }

 private:
  static constexpr std::chrono::milliseconds kReportInterval{50};
  using Clock = std::chrono::steady_clock;

  void Report(bool force) {
    if (!progress_) return;
    Progress state;
    state.total = total_;
    state.done = std::min(done_.load(std::memory_order_relaxed), total_);
    size_t first = kNone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!working_.empty()) {
        first = *working_.begin();
        for (auto it = working_.upper_bound(first); it != working_.end();
             it = working_.upper_bound(*it))
          ++state.more;
      }
    }
    const auto now = Clock::now();
    const bool changed = first != lastItem_ || state.more != lastMore_;
    const bool moved = state.done != lastDone_ && now - lastTime_ >= kReportInterval;
    if (!force && !changed && !moved) return;
    if (first != kNone) state.item = names_[first];
    lastItem_ = first;
    lastMore_ = state.more;
    lastDone_ = state.done;
    lastTime_ = now;
    progress_(state);
  }

  static constexpr size_t kNone = ~size_t{0};
  const ProgressFn& progress_;
  const uint64_t total_;
  std::vector<std::u16string> names_;
  std::atomic<uint64_t> done_{0};
  std::mutex mutex_;
  std::multiset<size_t> working_;
  // What was last reported (writer's thread).
  size_t lastItem_ = kNone;
  size_t lastMore_ = 0;
  uint64_t lastDone_ = ~uint64_t{0};
  Clock::time_point lastTime_{};
};

// ---- The writers: one per section of the layout -----------------------------------

// Everything written to the output goes through here: the bytes, the
// offset, the digest of the block that closes the file.
class SetupWriter {
 public:
  SetupWriter(OutputFile& out, const std::u16string& outputPath, SignatureKind outerKind,
              uint64_t limit, BuildTracker& tracker)
      : out_(out), outputPath_(outputPath), digest_(outerKind), limit_(limit), tracker_(tracker) {}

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

  // Whether `length` more bytes for `what` keep the setup within the limit
  // (below 4 GiB, which is what the stub can read). The setup's size is
  // known only as it is written, packages' sizes only once packed: this is
  // asked with each one's real size before it is written, so the refusal
  // names the one that passes the limit.
  PackResult Room(uint64_t length, const std::string& what) const {
    if (out_.size() <= limit_ && length <= limit_ - out_.size()) return {};
    return Failure(PackError::kTooLarge,
                   "cannot write " + Quoted(outputPath_) + ": " + what + " (" +
                       std::to_string(length) + " bytes at offset " + std::to_string(out_.size()) +
                       ") takes the setup to 4 GiB or more, more than the stub can read");
  }

  // The offset the next byte lands at; below 4 GiB, as OutputFile enforces.
  uint32_t offset() const { return static_cast<uint32_t>(out_.size()); }

  // The failure of a Write, as the build reports it.
  PackResult Failed(const std::string& message) const {
    return Failure(out_.overLimit() ? PackError::kTooLarge : PackError::kWriteFailed, message);
  }

  void FinishDigest(uint8_t digest[kDigestSize]) { digest_.Finish(digest); }

  BuildTracker& tracker() { return tracker_; }
  const std::u16string& outputPath() const { return outputPath_; }

 private:
  OutputFile& out_;
  const std::u16string& outputPath_;
  RangeDigest digest_;
  uint64_t limit_;
  BuildTracker& tracker_;
};

// Where a stretch landed in the output, and its time for a "PTRL".
struct Placed {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t time = 0;
};

// Refuses an input that has more bytes behind the size it had when the
// build was planned: it grew while it was read, and what was read is no
// whole version of it (a shrinking one fails its reads already).
PackResult CheckNothingMore(host::File& file, const std::u16string& path) {
  uint8_t more = 0;
  size_t got = 0;
  std::string why;
  if (!file.ReadUpTo(&more, 1, got, why)) return CannotRead(path, why);
  if (got != 0) {
    return CannotRead(path,
                      "the file changed while it was read (it grew); build from files that stay "
                      "as they are");
  }
  return {};
}

// Copies the input to the output in pieces; `also` (may be null) digests
// the same bytes. `tail` receives the last up to 8 bytes. The first
// `counted` bytes were counted in the progress already (by a packing that
// was given up).
PackResult CopyInput(const Input& input, SetupWriter& writer, RangeDigest* also,
                     uint8_t tail[kMagicSize], uint64_t counted = 0) {
  host::File file;
  std::string why;
  if (!file.OpenRead(*input.path, why)) return CannotRead(*input.path, why);
  const size_t capacity = static_cast<size_t>(std::min<uint64_t>(input.stat.size, kPiece));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity == 0 ? 1 : capacity]);
  uint64_t left = input.stat.size;
  while (left != 0) {
    const size_t piece = left < capacity ? static_cast<size_t>(left) : capacity;
    if (!file.Read(buffer.get(), piece, why)) return CannotRead(*input.path, why);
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
    const uint64_t uncounted = piece > counted ? piece - counted : 0;
    counted -= piece - uncounted;
    writer.tracker().Add(uncounted);
    writer.tracker().Report();
  }
  return CheckNothingMore(file, *input.path);
}

// Appends the block of `kind` over `bytes` to them.
PackResult AppendBlock(SignatureKind kind, const DsaPrivateKey& key, std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> block;
  const SignResult signing = SignBuffer(kind, &key, bytes.data(), bytes.size(), block);
  if (!signing.ok()) return SigningFailure(signing);
  bytes.insert(bytes.end(), block.begin(), block.end());
  return {};
}

// The block of `kind` over what `digest` has taken in (`digest` is of the
// same kind).
PackResult BlockOver(SignatureKind kind, RangeDigest& digest, const DsaPrivateKey& key,
                     std::vector<uint8_t>& block) {
  uint8_t value[kDigestSize];
  digest.Finish(value);
  const SignResult signing = MakeSignatureBlock(kind, &key, value, block);
  if (!signing.ok()) return SigningFailure(signing);
  return {};
}

// A failure of a packer on `what`, in the build's words.
PackResult PackFailure(Result packed, const std::u16string& what) {
  if (packed == kErrorNotEnoughMemory) {
    return Failure(PackError::kOutOfMemory, "cannot pack " + Quoted(what) + ": not enough memory",
                   packed);
  }
  return Failure(PackError::kPackFailed, "cannot pack " + Quoted(what) + ": the packer failed",
                 packed);
}

// A package of `bytes` and the raw signature block over it, made in memory
// (the directory's).
PackResult PackageWithBlock(PackMethod method, const std::vector<uint8_t>& bytes,
                            const DsaPrivateKey& key, const std::u16string& what,
                            std::vector<uint8_t>& out) {
  const Result packed = MakePackage(method, bytes.data(), static_cast<uint32_t>(bytes.size()), out);
  if (packed != kSuccess) return PackFailure(packed, what);
  return AppendBlock(SignatureKind::RawSignature, key, out);
}

// 1. The stub's image, closed by its own raw signature block.
PackResult WriteStub(const BuildPlan& plan, SetupWriter& writer) {
  BuildTracker& tracker = writer.tracker();
  tracker.Start(tracker.StubItem());
  tracker.Report();
  PackResult step = writer.Room(plan.stub.stat.size, "the stub " + Quoted(plan.inputs->stubPath));
  if (!step.ok()) return step;
  RangeDigest stubDigest(SignatureKind::RawSignature);
  uint8_t tail[kMagicSize] = {};
  if (!(step = CopyInput(plan.stub, writer, &stubDigest, tail)).ok()) return step;
  tracker.Finish(tracker.StubItem());
  const bool signedAlready = plan.stub.stat.size >= kRawSignatureBlockSize &&
                             std::memcmp(tail, kRawSignatureMagic, kMagicSize) == 0;
  if (signedAlready) return {};
  std::vector<uint8_t> block;
  if (!(step = BlockOver(SignatureKind::RawSignature, stubDigest, *plan.inputs->key, block)).ok())
    return step;
  if (!(step = writer.Room(block.size(), "the stub's signature block")).ok()) return step;
  std::string why;
  if (!writer.Write(block, why)) return writer.Failed(why);
  return {};
}

// ---- Stored forms, made on the worker threads ---------------------------------------

// What the making of every form shares.
struct FormContext {
  const DsaPrivateKey& key;
  const std::u16string& outputPath;  // the spools' temporary files go beside it
  BuildTracker& tracker;
  // Set when the build has failed elsewhere: forms being made stop early.
  const std::atomic<bool>& cancelled;
};

// An input file as a packer's source: exactly the size it had when it was
// planned, its bytes counted into the progress as they are read.
class InputSource : public PackSource {
 public:
  InputSource(host::File& file, uint64_t size, const FormContext& context)
      : file_(file), size_(size), left_(size), context_(context) {}

  bool Read(uint8_t* buffer, size_t capacity, size_t& got) override {
    if (context_.cancelled.load(std::memory_order_relaxed)) {
      error = "the build stopped";
      return false;
    }
    got = static_cast<size_t>(std::min<uint64_t>(capacity, left_));
    if (got != 0 && !file_.Read(buffer, got, error)) return false;
    left_ -= got;
    context_.tracker.Add(got);
    return true;
  }

  // The bytes read so far.
  uint64_t read() const { return size_ - left_; }

  std::string error;  // why a Read failed

 private:
  host::File& file_;
  const uint64_t size_;
  uint64_t left_;
  const FormContext& context_;
};

// A spool as a packer's sink, which keeps the spool at most `limit` bytes
// long: by default a package below 4 GiB with its block.
class SpoolSink : public PackSink {
 public:
  static constexpr uint64_t kMaxSpool = kMaxInputSize - kRawSignatureBlockSize;

  explicit SpoolSink(Spool& spool, uint64_t limit = kMaxSpool) : spool_(spool), limit_(limit) {}

  bool Write(const uint8_t* data, size_t size) override {
    if (spool_.size() > limit_ || size > limit_ - spool_.size()) {
      full = true;
      return false;
    }
    return spool_.Write(data, size, error);
  }

  bool full = false;  // a Write would have passed the limit
  std::string error;  // why a Write failed, unless full

 private:
  Spool& spool_;
  const uint64_t limit_;
};

// A package form given up for the file as it is (asIsUnlessSmaller).
struct AsIsChoice {
  bool taken = false;    // the package did not pay: store the file as it is
  uint64_t counted = 0;  // input bytes the packing read (and the progress counted)
};

// The longest spool (header and packed bytes) of a package of a file of
// `size` bytes that can still pay with its block; packing stops when it
// passes this.
uint64_t PayingSpoolLimit(uint64_t size) {
  const uint64_t largestForm = size - (size + 99) / 100;  // as PackingPays has it
  return largestForm > kRawSignatureBlockSize ? largestForm - kRawSignatureBlockSize : 0;
}

// The failure to write a spool for `what` (its temporary file beside the
// output).
PackResult SpoolFailure(const std::u16string& outputPath, const std::u16string& what,
                        const std::string& why) {
  return Failure(PackError::kWriteFailed, "cannot write " + Quoted(outputPath) +
                                              " (a temporary file beside it for " + Quoted(what) +
                                              "): " + why);
}

// A package of `input` with its raw signature block, made into `spool`:
// the header with the sizes left open, the input streamed through the
// packer, the header filled in, and the block over the package, which is
// read back from the spool for its digest. With `asIs` set, the packing
// stops as soon as the package cannot pay (PackingPays), and then
// `asIs->taken` is set and the spool is of no use: the writer copies the
// input as it is.
PackResult PackageForm(const Input& input, PackMethod method, StreamPacker& packer,
                       const FormContext& context, Spool& spool, AsIsChoice* asIs = nullptr) {
  const std::u16string& path = *input.path;
  const std::u16string& outputPath = context.outputPath;
  std::string why;
  uint8_t header[kPackageHeaderSize] = {};
  if (!spool.Write(header, kPackageHeaderSize, why)) return SpoolFailure(outputPath, path, why);
  host::File file;
  if (!file.OpenRead(path, why)) return CannotRead(path, why);
  InputSource source(file, input.stat.size, context);
  SpoolSink sink(spool, asIs != nullptr
                            ? std::min(SpoolSink::kMaxSpool, PayingSpoolLimit(input.stat.size))
                            : SpoolSink::kMaxSpool);
  const auto size = static_cast<uint32_t>(input.stat.size);  // checked when planned
  uint64_t packedSize = 0;
  const Result packed = packer.Pack(method, source, size, sink, packedSize);
  if (packed == kErrorReadFault) return CannotRead(path, source.error);
  const bool pays =
      !sink.full && PackingPays(input.stat.size, spool.size() + kRawSignatureBlockSize);
  if (asIs != nullptr && (packed == kSuccess || sink.full) && !pays) {
    asIs->taken = true;
    asIs->counted = source.read();
    return {};
  }
  if (packed == kErrorWriteFault && sink.full) {
    return Failure(PackError::kTooLarge,
                   "cannot pack " + Quoted(path) +
                       ": its package would reach 4 GiB, more than the stub can read");
  }
  if (packed == kErrorWriteFault) return SpoolFailure(outputPath, path, sink.error);
  if (packed != kSuccess) return PackFailure(packed, path);
  const PackResult whole = CheckNothingMore(file, path);
  if (!whole.ok()) return whole;
  PutPackageHeader(spool.head(), method, size, static_cast<uint32_t>(packedSize));

  RangeDigest digest(SignatureKind::RawSignature);
  const bool read = spool.ReadBack(
      [&digest](const uint8_t* data, size_t count) {
        digest.Update(data, count);
        return true;
      },
      why);
  if (!read) return SpoolFailure(outputPath, path, why);
  std::vector<uint8_t> block;
  const PackResult signing = BlockOver(SignatureKind::RawSignature, digest, context.key, block);
  if (!signing.ok()) return signing;
  if (!spool.Write(block.data(), block.size(), why)) return SpoolFailure(outputPath, path, why);
  return {};
}

// A text with CR LF and its text signature block, made into `spool` as
// the text is read, checked and digested piece by piece.
PackResult TextForm(const Input& input, const FormContext& context, Spool& spool) {
  const std::u16string& path = *input.path;
  const std::u16string& outputPath = context.outputPath;
  if (input.stat.size + sizeof kLineEnd >
      kMaxInputSize - SignatureBlockSize(SignatureKind::TextSignature)) {
    return Failure(
        PackError::kTooLarge,
        "cannot store " + Quoted(path) +
            " as text: with its block it would reach 4 GiB, more than the stub can read");
  }
  host::File file;
  std::string why;
  if (!file.OpenRead(path, why)) return CannotRead(path, why);
  const size_t capacity = static_cast<size_t>(std::min<uint64_t>(input.stat.size, kPiece));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity == 0 ? 1 : capacity]);
  TextChecker checker;
  RangeDigest digest(SignatureKind::TextSignature);
  for (uint64_t left = input.stat.size; left != 0;) {
    const size_t piece = left < capacity ? static_cast<size_t>(left) : capacity;
    if (context.cancelled.load(std::memory_order_relaxed))
      return CannotRead(path, "the build stopped");
    if (!file.Read(buffer.get(), piece, why)) return CannotRead(path, why);
    checker.Feed(buffer.get(), piece);
    digest.Update(buffer.get(), piece);
    if (!spool.Write(buffer.get(), piece, why)) return SpoolFailure(outputPath, path, why);
    left -= piece;
    context.tracker.Add(piece);
  }
  const PackResult whole = CheckNothingMore(file, path);
  if (!whole.ok()) return whole;
  const std::string problem = checker.Problem();
  if (!problem.empty()) {
    return Failure(PackError::kBadInput, "cannot store " + Quoted(path) + " as text: " + problem);
  }
  if (!spool.Write(kLineEnd, sizeof kLineEnd, why)) return SpoolFailure(outputPath, path, why);
  digest.Update(kLineEnd, sizeof kLineEnd);
  std::vector<uint8_t> block;
  const PackResult signing = BlockOver(SignatureKind::TextSignature, digest, context.key, block);
  if (!signing.ok()) return signing;
  if (!spool.Write(block.data(), block.size(), why)) return SpoolFailure(outputPath, path, why);
  return {};
}

// The forms a build's FormMaker makes: one per stored file that is packed
// or a text (by its index), and the main program's package (MainIndex()).
class BuildForms : public FormJobs {
 public:
  BuildForms(const BuildPlan& plan, const std::u16string& outputPath, BuildTracker& tracker)
      : plan_(plan), outputPath_(outputPath), tracker_(tracker), asIs_(plan.files.size()) {}

  // The index that stands for the main program.
  size_t MainIndex() const { return plan_.files.size(); }

  // The forms to make, in the order they are written.
  std::vector<size_t> Order() const {
    std::vector<size_t> order;
    for (size_t i = 0; i < plan_.files.size(); ++i) {
      if (plan_.files[i].file->form != StoredFile::Form::kAsIs) order.push_back(i);
    }
    order.push_back(MainIndex());
    return order;
  }

  PackResult Make(size_t index, StreamPacker& packer, const std::atomic<bool>& cancelled,
                  Spool& spool) override {
    const FormContext context{*plan_.inputs->key, outputPath_, tracker_, cancelled};
    if (index == MainIndex())
      return PackageForm(plan_.mainProgram, plan_.inputs->mainMethod, packer, context, spool);
    const PlannedFile& planned = plan_.files[index];
    if (planned.file->form == StoredFile::Form::kPackage) {
      return PackageForm(planned.input, planned.file->method, packer, context, spool,
                         planned.file->asIsUnlessSmaller ? &asIs_[index] : nullptr);
    }
    return TextForm(planned.input, context, spool);
  }

  // Whether stored file `index`, once its form is taken, is stored as it is
  // instead of as a package.
  const AsIsChoice& AsIs(size_t index) const { return asIs_[index]; }

  const std::u16string& Path(size_t index) const override {
    return index == MainIndex() ? plan_.inputs->mainProgramPath : plan_.files[index].file->path;
  }

  void Started(size_t index) override { tracker_.Start(Item(index)); }
  void Finished(size_t index) override { tracker_.Finish(Item(index)); }
  void Waiting() override { tracker_.Report(); }

 private:
  size_t Item(size_t index) const {
    return index == MainIndex() ? tracker_.MainItem() : tracker_.FileItem(index);
  }

  const BuildPlan& plan_;
  const std::u16string& outputPath_;
  BuildTracker& tracker_;
  // Per stored file; written by the worker that makes its form, read by the
  // writer once it has taken that form (FormMaker's lock orders the two).
  std::vector<AsIsChoice> asIs_;
};

// Copies a made form into the output, after checking that it fits.
PackResult WriteForm(Spool& form, const std::u16string& path, SetupWriter& writer) {
  PackResult step = writer.Room(form.size(), Quoted(path));
  if (!step.ok()) return step;
  std::string why;
  bool written = true;
  const bool read = form.ReadBack(
      [&](const uint8_t* data, size_t size) {
        written = writer.Write(data, size, why);
        return written;
      },
      why);
  if (!written) return writer.Failed(why);
  if (!read) return SpoolFailure(writer.outputPath(), path, why);
  return {};
}

// 2. One stored file, in its landing form (made by `maker`), which
// `landed` receives.
PackResult WriteStoredFile(const BuildPlan& plan, size_t index, FormMaker& maker,
                           const BuildForms& forms, SetupWriter& writer, Placed& placed,
                           StoredFile::Form& landed) {
  const PlannedFile& planned = plan.files[index];
  const StoredFile& file = *planned.file;
  BuildTracker& tracker = writer.tracker();
  placed.offset = writer.offset();
  placed.time = planned.time;
  tracker.Start(tracker.FileItem(index));
  tracker.Report();
  PackResult step;
  landed = file.form;
  uint64_t counted = 0;
  if (file.form != StoredFile::Form::kAsIs) {
    std::unique_ptr<Spool> form;
    if (!(step = maker.Take(index, form)).ok()) return step;
    if (forms.AsIs(index).taken) {
      landed = StoredFile::Form::kAsIs;
      counted = forms.AsIs(index).counted;
    } else if (!(step = WriteForm(*form, file.path, writer)).ok()) {
      return step;
    }
  }
  if (landed == StoredFile::Form::kAsIs) {
    if (!(step = writer.Room(planned.input.stat.size, Quoted(file.path))).ok()) return step;
    if (!(step = CopyInput(planned.input, writer, nullptr, nullptr, counted)).ok()) return step;
  }
  // No report here: the next file's start reports, which the writer
  // works on before any that the workers began.
  tracker.Finish(tracker.FileItem(index));
  placed.length = writer.offset() - placed.offset;
  return {};
}

// The stub unpacks the main program whole: it holds the program's stretch
// (package and block) and the unpacked program in its memory at once.
// From this much on, a 32-bit process may not find that room.
constexpr uint64_t kMainProgramMemoryWarning = 1ull << 30;

// 3. The main program's package (made by `maker`).
PackResult WriteMainProgram(BuildPlan& plan, FormMaker& maker, size_t mainIndex,
                            SetupWriter& writer, Placed& placed) {
  const std::u16string& path = plan.inputs->mainProgramPath;
  BuildTracker& tracker = writer.tracker();
  tracker.Start(tracker.MainItem());
  tracker.Report();
  std::unique_ptr<Spool> form;
  PackResult step = maker.Take(mainIndex, form);
  if (!step.ok()) return step;
  placed.offset = writer.offset();
  if (!(step = WriteForm(*form, path, writer)).ok()) return step;
  placed.length = writer.offset() - placed.offset;
  tracker.Finish(tracker.MainItem());
  tracker.Report();
  const uint64_t memory = placed.length + plan.mainProgram.stat.size;
  if (memory >= kMainProgramMemoryWarning) {
    plan.warnings.push_back("the stub unpacks the main program " + Quoted(path) +
                            " whole in its memory: " + std::to_string(placed.length) +
                            " bytes packed and " + std::to_string(plan.mainProgram.stat.size) +
                            " unpacked at once, which a 32-bit process may not have room for");
  }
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
  const PackResult room = writer.Room(stored.size(), "its directory");
  if (!room.ok()) return room;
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
  const PackResult room = writer.Room(trailer.size() + SignatureBlockSize(plan.outerKind),
                                      "its trailer and last block");
  if (!room.ok()) return room;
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

PackResult WriteSetup(BuildPlan& plan, SetupWriter& writer) {
  PackResult step = WriteStub(plan, writer);
  if (!step.ok()) return step;
  std::vector<Placed> placed(plan.files.size());
  Placed main;
  {
    BuildForms forms(plan, writer.outputPath(), writer.tracker());
    FormMaker maker(forms.Order(), plan.inputs->jobs, writer.outputPath(), kSpoolMemory, forms);
    plan.landed.resize(plan.files.size());
    for (size_t i = 0; i < plan.files.size(); ++i) {
      step = WriteStoredFile(plan, i, maker, forms, writer, placed[i], plan.landed[i]);
      if (!step.ok()) return step;
    }
    if (!(step = WriteMainProgram(plan, maker, forms.MainIndex(), writer, main)).ok()) return step;
  }
  uint32_t directoryOffset = 0;
  if (!(step = WriteDirectory(plan, main, placed, writer, directoryOffset)).ok()) return step;
  if (!(step = WriteTrailer(plan, directoryOffset, writer)).ok()) return step;
  return WriteClosingBlock(plan, writer);
}

PackResult Build(const BuildInputs& inputs, const std::u16string& outputPath,
                 const ProgressFn& progress, std::vector<StoredFile::Form>* landed) {
  BuildPlan plan;
  const PackResult planned = PlanBuild(inputs, plan);
  if (!planned.ok()) return planned;

  OutputFile out;
  std::string why;
  if (!out.Open(outputPath, why)) return Failure(PackError::kWriteFailed, why);
  out.set_limit(inputs.sizeLimit);
  BuildTracker tracker(plan, progress);
  SetupWriter writer(out, outputPath, plan.outerKind, inputs.sizeLimit, tracker);
  const PackResult written = WriteSetup(plan, writer);
  if (!written.ok()) return written;
  if (!out.Commit(why)) return Failure(PackError::kWriteFailed, why);
  tracker.ReportEnd();
  if (landed != nullptr) *landed = std::move(plan.landed);
  PackResult outcome;
  outcome.warnings = std::move(plan.warnings);
  return outcome;
}

}  // namespace

bool PackingPays(uint64_t size, uint64_t packedFormSize) {
  // The saving, a whole number of bytes, is at least size / 100.
  return packedFormSize < size && size - packedFormSize >= (size + 99) / 100;
}

PackResult BuildSetup(const BuildInputs& inputs, const std::u16string& outputPath,
                      const ProgressFn& progress, std::vector<StoredFile::Form>* landed) {
  return Guarded("to build " + Quoted(outputPath), "cannot build " + Quoted(outputPath),
                 PackError::kWriteFailed,
                 [&] { return Build(inputs, outputPath, progress, landed); });
}

}  // namespace sfx::pack
