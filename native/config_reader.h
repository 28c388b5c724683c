#pragma once

#include <cstdint>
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

// A JSON integer token without fraction or exponent inside the int32 range, read from its text (never
// through a double); the default when absent or null.
int32_t ReadInt(const JsonValue& object, std::string_view key, int32_t defaultValue);

// ReadNullableDouble with a default.
double ReadDouble(const JsonValue& object, std::string_view key, double defaultValue);

// An array of strings, as written; none when absent or null, unless required ("Property key is required.").
std::optional<std::vector<std::string>> ReadStringArray(const JsonValue& object, std::string_view key, bool required);

// A JSON number as float64 (an infinity of its sign beyond the float64 range); none when absent or null.
std::optional<double> ReadNullableDouble(const JsonValue& object, std::string_view key);

using StringDictionary = CaseInsensitiveMap<std::string>;

// An object of string members: names and values trimmed, names unique without regard to case, document
// order kept; none when absent or null, an empty map for an empty object.
std::optional<StringDictionary> ReadStringDictionary(const JsonValue& object, std::string_view key);

}  // namespace vantor
