#pragma once

#include <cstdint>
#include <string>

#include "common/result_codes.h"

namespace sfx {

// Starts `programPath` with `arguments` (null: absent, which differs from
// empty), suspended; lets it take the foreground; closes the progress
// window; resumes it and waits for it without a time limit.
// Returns 0 when the child ran and its exit code was read, else the
// system's error code (a command line over the system's limit fails with
// ERROR_FILENAME_EXCED_RANGE without starting anything). `exitCode`, when
// given, is set to 0 first and receives the child's exit code as the
// system reports it. No handle stays open.
Result LaunchAndWait(const std::u16string& programPath, const std::u16string* arguments,
                     uint32_t* exitCode);

}  // namespace sfx
