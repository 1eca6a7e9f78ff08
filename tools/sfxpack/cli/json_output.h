// The JSON documents of list and verify. Their form is documented in the
// README ("Output for scripts") and only ever grows: fields are added, none
// renamed or removed; "schema" changes its number when that rule breaks.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sfxpack/pack_result.h"
#include "sfxpack/setup_reader.h"

namespace sfx::pack {

using Json = nlohmann::ordered_json;

constexpr int kJsonSchema = 1;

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

// "ok", "error" and "code" of the outcome.
void PutResult(Json& json, const PackResult& result);

// The document as written: indented by 2, a line end after it.
std::string JsonText(const Json& doc);

}  // namespace sfx::pack
