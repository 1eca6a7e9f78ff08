/*
 * Turns what the setup reader found into the lines that list and verify print: the block, the
 * directory, the main program, each stored file, the code signature and the key behind the
 * signature. PrintSetupInfo works from a SetupInfo alone, except when given the setup path; then
 * it reopens the setup once per stored file through ReadStoredForm to tell that file's form.
 * PrintSigningKey runs the full check again only to learn a key slot, while PrintAcceptingKey
 * reports a slot that a finished check already found. All output goes through the given Console.
 */
#include "sfxpack/cli/setup_report.h"

#include <algorithm>
#include <cstdio>

#include "sfxpack/cli/command.h"
#include "sfxpack/host.h"
#include "sfxpack/texts.h"

namespace sfx::pack {

// Reads up to 32 bytes at the entry's start and, only when they are no package header, up to 96
// bytes at its end. A short entry uses its own length for both reads, so a 50-byte entry at offset
// 1000 reads bytes 1000..1031 and then 1000..1049. A failed open, seek or read leaves the default
// form.
StoredForm ReadStoredForm(const std::u16string& setup, const SfxFileEntry& entry) {
  StoredForm form;
  host::File in;
  std::string why;
  uint8_t head[32] = {}, tail[96] = {};
  const size_t headSize = std::min<size_t>(sizeof head, entry.length);
  const size_t tailSize = std::min<size_t>(sizeof tail, entry.length);
  if (in.OpenRead(setup, why) && in.Seek(entry.offset, why) && in.Read(head, headSize, why)) {
    form.package = ReadPackageHeader(head, headSize);
    // The text test searches the whole tail read for the marker text, not one fixed place in it.
    if (form.package.valid) {
      form.name = "package";
    } else if (in.Seek(uint64_t{entry.offset} + entry.length - tailSize, why) &&
               in.Read(tail, tailSize, why) &&
               std::string(reinterpret_cast<char*>(tail), tailSize).find("KVXSignA") !=
                   std::string::npos) {
      form.name = "text";
    }
  }
  return form;
}

namespace {

// Ends a line the caller left open: both callers print a location without a newline and rely on
// this to finish it, also when there is no package.
void PrintPackage(const Console& console, const PackageHeader& header) {
  if (!header.valid) {
    console.Out(" (no package)\n");
    return;
  }
  console.Out(std::string(" (") + MethodName(header.method) + " package, " +
              std::to_string(header.unpackedSize) + " bytes unpacked)\n");
}

}  // namespace

void PrintSetupInfo(const Console& console, const SetupInfo& info, bool withFiles,
                    const std::u16string* setup) {
  // With no block found, nothing is printed. With a block but a zero directory offset and length,
  // only the block line is printed.
  if (!info.blockFound) return;
  console.Out("block         " + std::string(KindName(info.kind)) + ", signed length " +
              std::to_string(info.signedLength) + "\n");
  if (info.directoryLength == 0 && info.directoryOffset == 0) return;
  console.Out("directory     at " + std::to_string(info.directoryOffset) + ", " +
              std::to_string(info.directoryLength) + " bytes");
  PrintPackage(console, info.directoryPackage);
  // Without withFiles the output stops after the directory line, as VerifiedFile wants for a
  // single signed file.
  if (!withFiles) return;
  console.Out("SFXN          '" + U8(info.sfxName) + "'\n");
  console.Out("CMDL          '" + U8(info.commandLineTemplate) + "'\n");
  if (info.hasMainProgram) {
    console.Out("main program  at " + std::to_string(info.mainProgramOffset) + ", " +
                std::to_string(info.mainProgramLength) + " bytes");
    PrintPackage(console, info.mainProgramPackage);
  } else {
    console.Out("main program  none\n");
  }
  console.Out("stored files  " + std::to_string(info.files.size()) + "\n");
  if (info.files.empty()) return;
  console.Out("      offset      length  time (UTC)           name\n");
  for (const SfxFileEntry& entry : info.files) {
    // Two right-aligned columns, twelve characters each, that line up with the header above.
    // Offset 4096 and length 200 give eight spaces, 4096, nine spaces, then 200.
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, "%12lu%12lu", static_cast<unsigned long>(entry.offset),
                  static_cast<unsigned long>(entry.length));
    std::string form;
    // The form is looked up only when the caller passes the setup path; each entry opens and reads
    // the setup anew.
    if (setup != nullptr) {
      const StoredForm stored = ReadStoredForm(*setup, entry);
      form = stored.package.valid
                 ? std::string("  (") + MethodName(stored.package.method) + " package, " +
                       std::to_string(stored.package.unpackedSize) + " bytes unpacked)"
             : std::string(stored.name) == "text" ? "  (text with its signature block)"
                                                  : "  (as it is)";
    }
    console.Out(std::string(numbers) + "  " + UtcTimeText(entry.time) + "  " + U8(entry.name) +
                form + "\n");
  }
}

void PrintCodeSignature(const Console& console, const CodeSignatureInfo& code) {
  if (!code.present) {
    console.Out(std::string("code signature none") + (code.pe ? "" : " (no PE header)") + "\n");
    return;
  }
  console.Out(
      "code signature at " + std::to_string(code.offset) + ", " + std::to_string(code.size) +
      " bytes, " + (code.endsFile ? "ends the file" : "does not end the file") +
      (code.wellFormed ? "" : ", no PKCS#7 entry") + " (its own check is a code-signing tool's)\n");
  switch (code.rawBlock) {
    case CodeSignatureInfo::RawBlock::kBeforeTable:
      console.Out("raw block     in front of the certificate table, " +
                  std::to_string(code.padding) + " zero bytes between: where the stub finds it\n");
      break;
    case CodeSignatureInfo::RawBlock::kAtEnd:
      console.Out("raw block     at the end of the file, behind the code signature\n");
      break;
    case CodeSignatureInfo::RawBlock::kNone:
      console.Out("raw block     not where the stub looks\n");
      break;
  }
}

void PrintSigningKey(const Console& console, const std::u16string& setup, const KeyTable* keys) {
  VerifyReport report;
  ProgressBar bar(console);  // the check reads the whole setup
  VerifySetup(setup, keys, report, bar.Callback());
  bar.Finish();
  // Only the report's key slot is used; the check's own result is not looked at here.
  const char* whose = keys != nullptr ? " of the given keys" : " of this build's keys";
  if (report.keySlot < 0) {
    console.Out(std::string("signed by     none") + whose + "\n");
    return;
  }
  const DsaPublicKey& key = (keys != nullptr ? *keys : kPublicKeyTable)[report.keySlot];
  console.Out("signed by     key slot " + std::to_string(report.keySlot) + whose + ", " +
              KeyFingerprint(key) + (DemoKeySlot(key) >= 0 ? " (a DEMO key)" : "") + "\n");
}

// Expects a slot the check found, since it indexes the key table directly with no range test.
void PrintAcceptingKey(const Console& console, int slot, const KeyTable* keys) {
  const DsaPublicKey& accepting = (keys != nullptr ? *keys : kPublicKeyTable)[slot];
  console.Out("signature     accepted by key slot " + std::to_string(slot) +
              (keys != nullptr ? " of the given keys" : " of this build's keys") + ", " +
              KeyFingerprint(accepting) + "\n");
  // An empty text means the key is no demo key. Otherwise a short note goes to stdout and the full
  // warning to stderr.
  const std::string demo = DemoKeyWarning(accepting, "it is signed");
  if (!demo.empty()) {
    console.Out("key           a demo key\n");
    console.Err("sfxpack: warning: " + demo + "\n");
  }
}

}  // namespace sfx::pack
