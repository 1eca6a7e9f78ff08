// The one descriptor call of each kind that host_posix.cpp and
// host_windows.cpp give host_file.cpp, whose loops over them serve both
// hosts.
#pragma once

#include <cstddef>

namespace sfx::pack::host::io {

// Reads or writes at most `count` bytes once (an interrupted call is
// retried; a host that moves less at once moves less). Returns the count
// moved, 0 at the end of the file (read) or when nothing could be written,
// or -1 with errno set.
long ReadSome(int fd, void* buffer, size_t count);
long WriteSome(int fd, const void* buffer, size_t count);

}  // namespace sfx::pack::host::io
