#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/little_endian.h"
#include "package/package.h"
#include "common/u16.h"

namespace sfx::fuzz {
namespace {

std::vector<std::string>& ScratchPaths() {
  static std::vector<std::string> paths;
  return paths;
}

void RemoveScratchFiles() {
  for (const auto& path : ScratchPaths()) std::remove(path.c_str());
}

}  // namespace

void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
  std::abort();
}

std::filesystem::path ScratchPath(const std::string& target, const std::string& suffix) {
  const char* folder = std::getenv("SFX_FUZZ_TMP");
  if (folder != nullptr && *folder != 0)
    return std::filesystem::path(folder) / ("sfx-fuzz-" + target + suffix);
  return std::filesystem::temp_directory_path() /
         ("sfx-fuzz-" + target + "-" + std::to_string(getpid()) + suffix);
}

ScratchFile::ScratchFile(const char* target) {
  path_ = ScratchPath(target).string();
  path16_ = FromUtf8(path_);
  if (ScratchPaths().empty()) std::atexit(RemoveScratchFiles);
  ScratchPaths().push_back(path_);
}

const char16_t* ScratchFile::Write(const uint8_t* data, size_t size) {
  // Overwritten in place and then cut to size: on ext4 a file truncated to
  // zero and written again is flushed at close, which costs milliseconds.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) {
    std::perror(path_.c_str());
    std::abort();
  }
  return path16_.c_str();
}

bool DeclaresLargePackage(const uint8_t* data, size_t size) {
  if (size < kPackageMagicSize + 4) return false;
  for (size_t at = 0; at + kPackageMagicSize + 4 <= size; ++at) {
    if (std::memcmp(data + at, kPackageMagicZlib, kPackageMagicSize) != 0 &&
        std::memcmp(data + at, kPackageMagicLzma, kPackageMagicSize) != 0) {
      continue;
    }
    if (GetUInt32(data + at + kPackageMagicSize) > kMaxDeclaredUnpackedSize) return true;
  }
  return false;
}

}  // namespace sfx::fuzz
