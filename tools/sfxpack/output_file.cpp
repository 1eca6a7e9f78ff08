/*
 * Makes output appear only on success: OutputFile writes into a temporary file named by
 * TemporaryName, and Commit then either renames it over the target or, for "-", copies it to the
 * standard output and deletes it. The expected order is Open, any number of Writes, then Commit or
 * Abandon. Every failure path ends in Abandon, which removes the temporary file and drops its
 * interrupt registration. TemporaryFile gives the same naming and cleanup to a file that another
 * program writes.
 */
#include "sfxpack/output_file.h"

#include <vector>

#include "common/u16.h"
#include "sfxpack/texts.h"

namespace sfx::pack {

namespace {

// What the messages call the target.
std::string TargetText(const std::u16string& target) {
  return IsStandardOutput(target) ? "the standard output" : Quoted(target);
}

}  // namespace

bool IsStandardOutput(const std::u16string& target) { return target == u"-"; }

std::u16string TemporaryBase(const std::u16string& target) {
  if (!IsStandardOutput(target)) return target;
  std::u16string folder = host::TemporaryFolder();
  // A separator is added only when it is missing, so "C:\Temp" and "C:\Temp\" both give
  // "C:\Temp\stdout".
  if (!folder.empty() && !host::IsPathSeparator(folder.back())) folder += host::PathSeparator();
  return folder + u"stdout";
}

std::u16string TemporaryName(const std::u16string& target, const char* suffix) {
  // The process id keeps runs apart: target "setup.exe" in process 412 with suffix ".tmp" gives
  // "setup.exe.sfxpack-412.tmp".
  return TemporaryBase(target) + u".sfxpack-" + FromUtf8(std::to_string(host::ProcessId())) +
         FromUtf8(suffix);
}

TemporaryFile::TemporaryFile(const std::u16string& output, const char* suffix)
    : path_(TemporaryName(output, suffix)) {
  host::Remove(path_);
  host::RemoveOnInterrupt(path_);
}

TemporaryFile::~TemporaryFile() {
  host::Remove(path_);
  host::KeepOnInterrupt(path_);
}

OutputFile::~OutputFile() { Abandon(); }

bool OutputFile::Open(const std::u16string& target, std::string& error) {
  Abandon();
  target_ = target;
  // The standard output gets the bytes only when they are complete, from a
  // temporary file in the temporary folder (see TemporaryBase).
  temporary_ = TemporaryName(target, ".tmp");
  size_ = 0;
  overLimit_ = false;
  std::string why;
  // A temporary file left by an interrupted run of a process with the same
  // id is ours to replace.
  host::Remove(temporary_);
  if (!file_.CreateNew(temporary_, why)) {
    error = "cannot write " + TargetText(target) + ": " + why;
    temporary_.clear();
    return false;
  }
  host::RemoveOnInterrupt(temporary_);
  return true;
}

bool OutputFile::Write(const void* data, size_t count, std::string& error) {
  // Checking count first keeps limit_ - count from wrapping. With the default limit 0xFFFFFFFF,
  // size_ 0xFFFFFFF0 and count 0x20 are refused because 0xFFFFFFF0 > 0xFFFFFFDF.
  if (count > limit_ || size_ > limit_ - count) {
    overLimit_ = true;
    error = "cannot write " + TargetText(target_) +
            ": it would reach 4 GiB, more than the stub can read";
    return false;
  }
  std::string why;
  if (!file_.Write(data, count, why)) {
    error = "cannot write " + TargetText(target_) + ": " + why;
    return false;
  }
  size_ += count;
  return true;
}

bool OutputFile::Commit(std::string& error) {
  std::string why;
  if (!file_.Close(why)) {
    error = "cannot write " + TargetText(target_) + ": " + why;
    Abandon();
    return false;
  }
  if (IsStandardOutput(target_)) {
    if (!CopyToStandardOutput(temporary_, size_, why)) {
      error = "cannot write the standard output: " + why;
      Abandon();
      return false;
    }
    // The copy has finished, so here Abandon only deletes the temporary file.
    Abandon();
    return true;
  }
  if (!host::Replace(temporary_, target_, why)) {
    error = "cannot write " + Quoted(target_) + ": " + why;
    Abandon();
    return false;
  }
  host::KeepOnInterrupt(temporary_);
  // Cleared so the destructor's Abandon does not delete the file just renamed to the target.
  temporary_.clear();
  return true;
}

void OutputFile::Abandon() {
  file_.Close();
  if (!temporary_.empty()) {
    host::Remove(temporary_);
    host::KeepOnInterrupt(temporary_);
    temporary_.clear();
  }
}

bool CopyToStandardOutput(const std::u16string& path, uint64_t size, std::string& error) {
  host::File in;
  if (!in.OpenRead(path, error)) return false;
  std::vector<uint8_t> buffer(1 << 20);
  while (size != 0) {
    // Works in chunks of at most 1 MiB, so 2.5 MiB goes as 1, 1 and 0.5 MiB. The first failed read
    // or write returns at once, with `error` set by that call.
    const size_t chunk = size < buffer.size() ? static_cast<size_t>(size) : buffer.size();
    if (!in.Read(buffer.data(), chunk, error) || !host::WriteStdout(buffer.data(), chunk, error))
      return false;
    size -= chunk;
  }
  return true;
}

}  // namespace sfx::pack
