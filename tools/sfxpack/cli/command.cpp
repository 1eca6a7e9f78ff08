/*
 * Holds the table of commands that the dispatcher lists and creates, and the small helpers that
 * several commands share. These helpers name outputs, refuse piped inputs, load --keys tables,
 * warn about demo keys, join paths and read the head of a file. The helpers that can end a run
 * return -1 to go on, or an exit code already reported through the Console.
 */
#include "sfxpack/cli/command.h"

#include <algorithm>

#include "sfxpack/cli/help_texts.h"
#include "sfxpack/host.h"
#include "sfxpack/output_file.h"
#include "sfxpack/texts.h"

namespace sfx::pack {

// The table is built anew on each call, in the help's order. Each entry's make function creates a
// fresh command object. Only build, sign and codesign get the pass phrase and key signer notes in
// their footers.
std::vector<CommandEntry> Commands() {
  return {
      {"build", "build a signed setup file", kBuildUsage,
       std::string(kBuildFooter) + "\n" + kPassphraseNote + "\n" + kKeySignerNote,
       MakeBuildCommand},
      {"list", "show what a setup file holds", kListUsage, "", MakeListCommand},
      {"verify", "check a setup or a signed file as the stub does (exit 0 accepted, 1 refused)",
       kVerifyUsage, "", MakeVerifyCommand},
      {"extract", "write a setup's main program and stored files into a folder", kExtractUsage, "",
       MakeExtractCommand},
      {"sign", "append a signature or digest block to one file", kSignUsage,
       std::string(kPassphraseNote) + "\n" + kKeySignerNote, MakeSignCommand},
      {"codesign", "add a code signature by an outside signer, keeping the raw signature valid",
       kCodesignUsage, std::string(kPassphraseNote) + "\n" + kKeySignerNote, MakeCodesignCommand},
  };
}

std::string OutputText(const std::u16string& output) {
  return IsStandardOutput(output) ? "the standard output" : Quoted(output);
}

int RefusePipe(const Console& console, const std::u16string& path, const std::string& what) {
  host::FileStat stat;
  std::string why;
  // "-" is refused without a stat, and so is a path that stats as a stream. A path that cannot be
  // stat'ed passes, and the later read reports its error.
  if (path == u"-" || (host::Stat(path, stat, why) && stat.stream)) {
    return console.Report(
        Failure(PackError::kReadFailed,
                "cannot read " + what + " from a pipe (" + Quoted(path) +
                    "): sfxpack needs a file it can seek in; save it to a file first"));
  }
  return -1;
}

int LoadKeyOption(const Console& console, const std::string& command, const std::u16string& keys,
                  KeyTable& table, PackResult* failure) {
  // Splits at every ';', starting from one empty path: "a.pem;;c.pem" gives three entries, the
  // middle one empty. An empty `keys` gives a single empty entry, which the "no key file" check
  // below refuses.
  std::vector<std::u16string> paths(1);
  for (char16_t c : keys) {
    if (c == u';')
      paths.emplace_back();
    else
      paths.back() += c;
  }
  if (paths.size() > kKeySlotCount) {
    return console.UsageError(
        command, "--keys names " + std::to_string(paths.size()) + " slots; there are four");
  }
  bool any = false;
  for (const auto& path : paths) any = any || !path.empty();
  if (!any) return console.UsageError(command, "--keys names no key file");
  const PackResult loaded = ReadPublicKeyTable(paths, table);
  if (loaded.ok()) return -1;
  // With `failure` given, a failed load still returns -1, so that caller must test *failure
  // itself.
  if (failure == nullptr) return console.Report(loaded);
  *failure = loaded;
  return -1;
}

std::string DemoKeyWarning(const DsaPublicKey& key, const char* what) {
  const int demo = DemoKeySlot(key);
  // A negative slot means the key is no demo key, and the result is then an empty string.
  if (demo < 0) return {};
  return std::string("DEMO KEY: ") + what + " with the demo key of slot " + std::to_string(demo) +
         ", whose private half is published: anyone can sign a setup that the stub accepts. Do "
         "not ship it; build the stub with your own keys (SFX_PUBLIC_KEYS)";
}

std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
  // An empty folder gives the name alone, and a folder that already ends in a separator gets none
  // added: "out/" and "a.txt" give "out/a.txt", while "out" gets host::PathSeparator() between.
  if (folder.empty() || host::IsPathSeparator(folder.back())) return folder + name;
  return folder + host::PathSeparator() + name;
}

bool ReadHead(const std::u16string& path, uint64_t limit, std::vector<uint8_t>& bytes) {
  host::FileStat stat;
  host::File file;
  std::string why;
  if (!host::Stat(path, stat, why) || stat.directory || !file.OpenRead(path, why)) return false;
  // The buffer is sized to the smaller of the file's size and `limit`, so a short file is read
  // whole and a folder is refused before opening.
  bytes.resize(static_cast<size_t>(std::min<uint64_t>(stat.size, limit)));
  return file.Read(bytes.data(), bytes.size(), why);
}

}  // namespace sfx::pack
