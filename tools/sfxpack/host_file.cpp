// The read and write loops of host::File, the same on every host over the
// descriptor calls of host_io.h.
#include <cerrno>
#include <cstdint>

#include "sfxpack/host.h"
#include "sfxpack/host_io.h"

namespace sfx::pack::host {

// Loops ReadSome until all `count` bytes have arrived; a zero read before that means the file
// holds fewer bytes than the caller expected, which is reported as an early end rather than as a
// system error.
bool File::Read(void* buffer, size_t count, std::string& error) {
  auto* cursor = static_cast<uint8_t*>(buffer);
  while (count != 0) {
    const long n = io::ReadSome(fd_, cursor, count);
    if (n < 0) {
      error = RuntimeErrorText(errno);
      return false;
    }
    if (n == 0) {
      error = "the file ended early (did it change meanwhile?)";
      return false;
    }
    cursor += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Unlike Read, a zero read ends the loop successfully, so `got` may be anything from 0 to `count`;
// only a read error fails.
bool File::ReadUpTo(void* buffer, size_t count, size_t& got, std::string& error) {
  auto* cursor = static_cast<uint8_t*>(buffer);
  got = 0;
  while (got < count) {
    const long n = io::ReadSome(fd_, cursor + got, count - got);
    if (n < 0) {
      error = RuntimeErrorText(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool File::Write(const void* buffer, size_t count, std::string& error) {
  const auto* cursor = static_cast<const uint8_t*>(buffer);
  while (count != 0) {
    const long n = io::WriteSome(fd_, cursor, count);
    // A write that moves nothing would otherwise loop forever, so it is reported with the
    // full-disk text of ENOSPC.
    if (n <= 0) {
      error = RuntimeErrorText(n < 0 ? errno : ENOSPC);
      return false;
    }
    cursor += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace sfx::pack::host
