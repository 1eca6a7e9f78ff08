#include "sfxpack/output_file.h"

#include "common/u16.h"
#include "sfxpack/texts.h"

namespace sfx::pack {

OutputFile::~OutputFile() { Abandon(); }

bool OutputFile::Open(const std::u16string& target, std::string& error) {
  Abandon();
  target_ = target;
  temporary_ = target + u".sfxpack-" + FromUtf8(std::to_string(host::ProcessId())) + u".tmp";
  size_ = 0;
  overLimit_ = false;
  std::string why;
  // A temporary file left by an interrupted run of a process with the same
  // id is ours to replace.
  host::Remove(temporary_);
  if (!file_.CreateNew(temporary_, why)) {
    error = "cannot write " + Quoted(target) + ": " + why;
    temporary_.clear();
    return false;
  }
  host::RemoveOnInterrupt(temporary_);
  return true;
}

bool OutputFile::Write(const void* data, size_t count, std::string& error) {
  if (count > limit_ || size_ > limit_ - count) {
    overLimit_ = true;
    error =
        "cannot write " + Quoted(target_) + ": it would reach 4 GiB, more than the stub can read";
    return false;
  }
  std::string why;
  if (!file_.Write(data, count, why)) {
    error = "cannot write " + Quoted(target_) + ": " + why;
    return false;
  }
  size_ += count;
  return true;
}

bool OutputFile::Commit(std::string& error) {
  std::string why;
  if (!file_.Close(why)) {
    error = "cannot write " + Quoted(target_) + ": " + why;
    Abandon();
    return false;
  }
  if (!host::Replace(temporary_, target_, why)) {
    error = "cannot write " + Quoted(target_) + ": " + why;
    Abandon();
    return false;
  }
  host::RemoveOnInterrupt(u"");
  temporary_.clear();
  return true;
}

void OutputFile::Abandon() {
  file_.Close();
  if (!temporary_.empty()) {
    host::Remove(temporary_);
    host::RemoveOnInterrupt(u"");
    temporary_.clear();
  }
}

}  // namespace sfx::pack
