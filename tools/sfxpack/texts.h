// The packaging tool's words for what it reports: quoted paths, result
// codes, block kinds, packing methods, times, and the system's error codes.
// Every message of the tool puts these together, so one thing always reads
// the same way.
#pragma once

#include <cstdint>
#include <string>

#include "common/result_codes.h"
#include "package/package.h"
#include "sfxpack/pack_result.h"
#include "signature/signature_block.h"

namespace sfx::pack {

// The path as the user wrote it, quoted for messages: 'dir/setup.exe'.
std::string Quoted(const std::u16string& path);

// "1006 (0x000003EE)": a code as a signed decimal and as 8 hex digits.
std::string CodeText(Result code);

// "0xE9": a byte as two hex digits.
std::string ByteText(unsigned value);

// The text of a system error code that the file objects report: the host's
// own text (strerror) when the code came from the latest runtime error;
// otherwise the words the host's C library uses for the common codes ("No
// such file or directory"), and "system error <CodeText>" for the rest.
std::string SystemErrorText(Result code);

// The one way to say that a file cannot be read: kReadFailed with
// "cannot read '<path>': <why>", and the system's code when there is one.
PackResult CannotRead(const std::u16string& path, const std::string& why, Result code = kSuccess);

// A readable name of a block kind: "raw signature", "text signature",
// "text digest".
const char* KindName(SignatureKind kind);

// "zlib" or "lzma", as the command line names the methods.
const char* MethodName(PackMethod method);

// "2024-05-01 12:00:00" for seconds since 1970 (UTC).
std::string UtcTimeText(int64_t seconds);

}  // namespace sfx::pack
