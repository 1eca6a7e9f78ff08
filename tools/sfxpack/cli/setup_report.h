// What list and verify print about a setup: its block, directory, main
// program and stored files, its code signature, and the key that signed it.
#pragma once

#include <string>

#include "sfxpack/cli/console.h"
#include "sfxpack/setup_reader.h"

namespace sfx::pack {

// How a stored file lies in the setup: "package" (with its header), "text"
// (it ends with a text signature block) or "file" (as it is).
struct StoredForm {
  const char* name = "file";
  PackageHeader package;
};

// The form of `entry`, from its bytes in the setup at `setup`; "file" when
// they cannot be read.
StoredForm ReadStoredForm(const std::u16string& setup, const SfxFileEntry& entry);

// The block, the directory and, with `withFiles`, the setup name, the
// command-line template, the main program and the stored files; with
// `setup` (-v), each stored file's form follows its name.
void PrintSetupInfo(const Console& console, const SetupInfo& info, bool withFiles,
                    const std::u16string* setup = nullptr);

// "code signature  at 123, 1504 bytes, ends the file" and where the raw
// block stands beside it.
void PrintCodeSignature(const Console& console, const CodeSignatureInfo& code);

// Which key signed a setup's raw block, for list: checked as verify does,
// but only to name the key; the verdict is verify's.
void PrintSigningKey(const Console& console, const std::u16string& setup, const KeyTable* keys);

// The line that names the key of `slot` that accepted a signature, and the
// demo-key note and warning when it is one.
void PrintAcceptingKey(const Console& console, int slot, const KeyTable* keys);

}  // namespace sfx::pack
