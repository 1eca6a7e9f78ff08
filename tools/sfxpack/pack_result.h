// The outcome of a packaging operation: what kind of failure, the system
// or stub code behind it, and one line of text for the user.
#pragma once

#include <string>
#include <vector>

#include "common/result_codes.h"

namespace sfx::pack {

enum class PackError {
  kNone = 0,
  kBadInput,     // a name, text, time or option that cannot go into a setup
  kReadFailed,   // an input file cannot be read
  kWriteFailed,  // the output cannot be written (nothing is left behind)
  kTooLarge,     // the output would reach 4 GiB
  kBadKey,       // the key is unusable or refused for this purpose
  kRefused,      // a setup file that the stub would refuse (verify, extract)
};

struct PackResult {
  PackError error = PackError::kNone;
  // The stub's or the system's code where one applies (for example 1006 for
  // a setup the stub refuses), else 0.
  Result code = kSuccess;
  // One line, no trailing period or newline; names the file and the cause.
  std::string message;
  // Things the caller should tell the user even on success.
  std::vector<std::string> warnings;

  bool ok() const { return error == PackError::kNone; }
};

inline PackResult Failure(PackError error, std::string message, Result code = kSuccess) {
  PackResult result;
  result.error = error;
  result.code = code;
  result.message = std::move(message);
  return result;
}

}  // namespace sfx::pack
