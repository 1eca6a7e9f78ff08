/*
 * Builds the JSON documents that list and verify write, in an ordered_json so fields appear in the
 * order they are set. SetupJson lays out the head and, when asked, the directory, the texts, the
 * main program and each stored file. SigningKeyJson and CodeSignatureJson supply parts the
 * commands add, and PutResult adds the outcome and the warnings. JsonText then writes the finished
 * document. Facts that could not be learned are written as null rather than left out.
 */
#include "sfxpack/cli/json_output.h"

#include "sfxpack/cli/help_texts.h"
#include "sfxpack/cli/options.h"
#include "sfxpack/cli/setup_report.h"
#include "sfxpack/keys.h"
#include "sfxpack/texts.h"

namespace sfx::pack {

namespace {

// The block kind as JSON names it: its readable name with dashes.
std::string KindId(SignatureKind kind) {
  // KindName's text with every space turned into a dash; a name such as "a b" becomes "a-b".
  std::string id = KindName(kind);
  for (char& c : id) c = c == ' ' ? '-' : c;
  return id;
}

Json PackageJson(const PackageHeader& header) {
  // An invalid header becomes null, so a script can tell a missing package from one of size zero.
  if (!header.valid) return nullptr;
  return Json{{"method", MethodName(header.method)},
              {"packedSize", header.packedSize},
              {"unpackedSize", header.unpackedSize}};
}

std::string IsoTime(int64_t seconds) {
  std::string text = UtcTimeText(seconds);  // "2024-05-01 12:00:00"
  // The space after the ten-character date becomes 'T' and the appended 'Z' marks UTC, giving the
  // ISO 8601 form; a text of ten characters or fewer only gets the 'Z'.
  if (text.size() > 10) text[10] = 'T';
  return text + "Z";
}

// How a stored file lies in the setup, from its bytes: a package (its own
// header), a text (a text signature block at its end) or a file as it is.
Json StoredFileJson(const std::u16string& setup, const SfxFileEntry& entry) {
  Json file = {{"name", U8(entry.name)},
               {"offset", entry.offset},
               {"length", entry.length},
               {"time", IsoTime(entry.time)},
               {"timeSeconds", entry.time}};
  // The form is judged from the stored bytes, so the setup file is read again here for each entry.
  const StoredForm form = ReadStoredForm(setup, entry);
  file["form"] = form.name;
  file["package"] = PackageJson(form.package);
  return file;
}

}  // namespace

Json SigningKeyJson(int slot, const KeyTable* keys) {
  // "slot" starts as null, so a negative slot, where no key was named, leaves only "keys" and a
  // null slot.
  Json key = {{"keys", keys != nullptr ? "given" : "built-in"}, {"slot", nullptr}};
  if (slot < 0) return key;
  // The slot indexes the loaded table when one is given, else this build's own table.
  const DsaPublicKey& accepting = (keys != nullptr ? *keys : kPublicKeyTable)[slot];
  key["slot"] = slot;
  key["fingerprint"] = KeyFingerprint(accepting);
  key["demo"] = DemoKeySlot(accepting) >= 0;
  return key;
}

Json SetupJson(const std::u16string& setup, const SetupInfo& info, bool withFiles) {
  Json json = {{"schema", kJsonSchema},
               {"tool", std::string("sfxpack ") + kToolVersion},
               {"setup", U8(setup)},
               {"size", info.fileFound ? Json(info.fileSize) : Json(nullptr)}};
  json["block"] = info.blockFound
                      ? Json{{"kind", KindId(info.kind)}, {"signedLength", info.signedLength}}
                      : Json(nullptr);
  // Without files the document ends at the head; list asks for this when the setup could not be
  // read.
  if (!withFiles) return json;
  json["directory"] = {{"offset", info.directoryOffset},
                       {"length", info.directoryLength},
                       {"package", PackageJson(info.directoryPackage)}};
  json["sfxName"] = U8(info.sfxName);
  json["commandLine"] = U8(info.commandLineTemplate);
  json["mainProgram"] = info.hasMainProgram
                            ? Json{{"offset", info.mainProgramOffset},
                                   {"length", info.mainProgramLength},
                                   {"package", PackageJson(info.mainProgramPackage)}}
                            : Json(nullptr);
  Json files = Json::array();
  for (const SfxFileEntry& entry : info.files) files.push_back(StoredFileJson(setup, entry));
  json["files"] = files;
  return json;
}

void PutResult(Json& json, const PackResult& result, const std::vector<std::string>& more) {
  json["ok"] = result.ok();
  json["error"] = result.ok() ? Json(nullptr) : Json(result.message);
  Result code = result.code;
  // Keeps "code" from being 0 on a failure: a failed result still carrying kSuccess gets the
  // read-fault code for an unreadable file and the invalid-parameter code for anything else.
  if (!result.ok() && code == kSuccess)
    code = result.error == PackError::kReadFailed ? kErrorReadFault : kErrorInvalidParameter;
  json["code"] = code;
  Json warnings = Json::array();
  for (const std::string& warning : result.warnings) warnings.push_back(warning);
  // The caller's extra warnings come after the outcome's own.
  for (const std::string& warning : more) warnings.push_back(warning);
  json["warnings"] = warnings;
}

Json CodeSignatureJson(const CodeSignatureInfo& code) {
  if (!code.present) return nullptr;
  return Json{
      {"offset", code.offset},
      {"size", code.size},
      {"endsFile", code.endsFile},
      {"wellFormed", code.wellFormed},
      {"rawBlock", code.rawBlock == CodeSignatureInfo::RawBlock::kBeforeTable ? "before-table"
                   : code.rawBlock == CodeSignatureInfo::RawBlock::kAtEnd     ? "at-end"
                                                                              : "none"}};
}

std::string JsonText(const Json& doc) {
  // With ensure_ascii off, names stay UTF-8, and the replace handler substitutes invalid UTF-8
  // instead of throwing.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace sfx::pack
