// The demo key of slot 1, read once, for tests that build setups.
#pragma once

#include <gtest/gtest.h>

#include "signature/pem_keys.h"
#include "signature/sign.h"
#include "support/test_support.h"

namespace sfx::test {

inline const DsaPrivateKey& DemoKey() {
  static const DsaPrivateKey key = [] {
    DsaPrivateKey k;
    const auto path = U16(SourceDir() / "keys" / "demo" / "slot1-private.pem");
    EXPECT_TRUE(ReadDsaPrivateKey(path.c_str(), k).ok());
    return k;
  }();
  return key;
}

}  // namespace sfx::test
