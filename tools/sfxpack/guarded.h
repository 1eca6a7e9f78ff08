// The library's exception boundary. The work inside may throw (memory that
// runs out, the cryptographic library refusing a value); every public
// operation runs it through Guarded, so that no exception leaves the
// library and each comes back as a failure with a proper message.
#pragma once

#include <cryptopp/cryptlib.h>

#include <exception>
#include <new>
#include <string>

#include "sfxpack/pack_result.h"

namespace sfx::pack {

// Runs `work` (returning a PackResult) and returns its outcome, or, when it
// throws: OutOfMemory(`doing`) for a memory shortage ("to build 'x'"), else
// a failure of kind `error` whose message is `failing` ("cannot build 'x'")
// and the reason.
template <typename Work>
PackResult Guarded(const std::string& doing, const std::string& failing, PackError error,
                   Work&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return OutOfMemory(doing);
  } catch (const CryptoPP::Exception& thrown) {
    return Failure(error, failing + ": the cryptographic library failed: " + thrown.what());
  } catch (const std::exception& thrown) {
    return Failure(error, failing + ": " + thrown.what());
  } catch (...) {
    return Failure(error, failing + ": an unknown failure");
  }
}

}  // namespace sfx::pack
