// The outcome of a packaging operation: what kind of failure, the system
// or stub code behind it, and one line of text for the user.
#pragma once

#include <string>
#include <vector>

#include "common/result_codes.h"

namespace sfx::pack {

enum class PackError {
  kNone = 0,
  kBadInput,      // a name, text, time or option that cannot go into a setup
  kReadFailed,    // an input file cannot be read
  kWriteFailed,   // the output cannot be written (nothing is left behind)
  kTooLarge,      // the output would reach 4 GiB
  kBadKey,        // the key is unusable or refused for this purpose
  kForeignKey,    // the key is in none of this build's key slots and was not allowed
  kOutOfMemory,   // memory ran out (code kErrorNotEnoughMemory)
  kPackFailed,    // a packer could not pack an input
  kRefused,       // a setup file that the stub would refuse (verify, extract)
  kSignerFailed,  // an outside signer (code signing, a held key) failed or gave something unusable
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

// A memory shortage while working on `what`, e.g. "to build 'setup.exe'".
inline PackResult OutOfMemory(const std::string& what) {
  return Failure(PackError::kOutOfMemory, "not enough memory " + what, kErrorNotEnoughMemory);
}

}  // namespace sfx::pack
