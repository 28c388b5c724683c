#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/name_map.h"
#include "native/json_document.h"

namespace vantor {

// The conventions every configuration shares: the text is one JSON object; keys are found without regard
// to case, the first match in document order winning; a JSON null counts as absent; refusals are
// invalid-argument errors that name the key as the configuration spells it.

// Refuses an empty or blank text and a root that is not an object; malformed text raises JsonParseError.
JsonDocument ParseConfigDocument(std::string_view text);

// The first member whose name equals key without regard to case, or nullptr.
const JsonValue* TryGetPropertyIgnoreCase(const JsonValue& object, std::string_view key);

// The member's value unless it is absent or null.
const JsonValue* FindPresentProperty(const JsonValue& object, std::string_view key);

// A JSON string, as written; none when absent or null.
std::optional<std::string> ReadString(const JsonValue& object, std::string_view key);
bool ReadBool(const JsonValue& object, std::string_view key, bool defaultValue);

// An array of strings, as written; none when absent or null, unless required ("Property key is required.").
std::optional<std::vector<std::string>> ReadStringArray(const JsonValue& object, std::string_view key, bool required);

// A JSON number as float64 (an infinity of its sign beyond the float64 range); none when absent or null.
std::optional<double> ReadNullableDouble(const JsonValue& object, std::string_view key);

using StringDictionary = CaseInsensitiveMap<std::string>;

// An object of string members: names and values trimmed, names unique without regard to case, document
// order kept; none when absent or null, an empty map for an empty object.
std::optional<StringDictionary> ReadStringDictionary(const JsonValue& object, std::string_view key);

}  // namespace vantor
