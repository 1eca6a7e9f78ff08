// The JSON documents of list and verify. Their form is documented in
// docs/sfxpack.md ("Output for scripts") and only ever grows: fields are added, none
// renamed or removed; "schema" changes its number when that rule breaks.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sfxpack/pack_result.h"
#include "sfxpack/setup_reader.h"

namespace sfx::pack {

using Json = nlohmann::ordered_json;

// 2: "tool" and "warnings" added; "size", "what" and "verdict" are null
// where the file could not be read far enough to know them, and "code" is
// never 0 on a failure.
constexpr int kJsonSchema = 2;

// The document's head: schema, setup path, size and block; with
// `withFiles` also the directory, the texts, the main program and every
// stored file (read from `setup` for its form).
Json SetupJson(const std::u16string& setup, const SetupInfo& info, bool withFiles);

// The key that signed a raw block: its slot in the table checked against
// (null when none), whose table, its fingerprint and whether it is a demo key.
Json SigningKeyJson(int slot, const KeyTable* keys);

// The code signature and where the raw block stands beside it; null when
// there is none.
Json CodeSignatureJson(const CodeSignatureInfo& code);

// "ok", "error", "code" (never 0 on a failure: the stub's or the system's
// code, else 30 for a file that cannot be read and 87 for the rest) and
// "warnings" (the outcome's, then `more`).
void PutResult(Json& json, const PackResult& result, const std::vector<std::string>& more = {});

// The document as written: indented by 2, a line end after it.
std::string JsonText(const Json& doc);

}  // namespace sfx::pack
