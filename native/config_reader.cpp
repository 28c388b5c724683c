/*
 * Reads typed settings from a JSON configuration. ParseConfigDocument yields a document with an
 * object at its root, and each reader then looks up one key through FindPresentProperty, checks
 * the JSON type and returns the value. A default or an empty result stands only for a missing or
 * null member; a value of the wrong type throws and is never converted. The lookups return
 * pointers into the given object, so the document must outlive them.
 */
#include "native/config_reader.h"

#include "core/errors.h"
#include "core/text.h"

namespace vantor {

namespace {
std::string Property(std::string_view key) { return "Property " + std::string(key); }
}  // namespace

JsonDocument ParseConfigDocument(std::string_view text) {
  // Tested before parsing so that blank text is reported as an invalid argument and not as a parse
  // error.
  if (IsBlank(text)) throw InvalidArgumentError("Config JSON cannot be empty.", "json");
  JsonDocument doc = JsonDocument::Parse(text);
  if (!doc.Root().IsObject()) throw InvalidArgumentError("Config JSON root must be an object.", "json");
  return doc;
}

const JsonValue* TryGetPropertyIgnoreCase(const JsonValue& object, std::string_view key) {
  for (const JsonMember& m : object.Members())
    if (EqualsIgnoreCase(m.name, key)) return &m.value;
  return nullptr;
}

const JsonValue* FindPresentProperty(const JsonValue& object, std::string_view key) {
  const JsonValue* v = TryGetPropertyIgnoreCase(object, key);
  // Only the first match counts. If "Mode" is null and a later "mode" has a value, the setting is
  // still absent.
  return v == nullptr || v->IsNull() ? nullptr : v;
}

std::optional<std::string> ReadString(const JsonValue& object, std::string_view key) {
  const JsonValue* v = FindPresentProperty(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->IsString()) throw InvalidArgumentError(Property(key) + " must be a string.");
  return v->Text();
}

bool ReadBool(const JsonValue& object, std::string_view key, bool defaultValue) {
  const JsonValue* v = FindPresentProperty(object, key);
  if (v == nullptr) return defaultValue;
  if (!v->IsBool()) throw InvalidArgumentError(Property(key) + " must be a boolean.");
  return v->GetBool();
}

namespace {

// The digits of an integer token, accumulated with a bound so that no length of text can overflow.
bool ParseInt32Token(std::string_view t, int32_t& out) {
  size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) ++i;
  // Refuses empty text and a lone minus sign.
  if (i == t.size()) return false;
  // The negative side reaches one further, so -2147483648 is accepted while 2147483648 is not.
  const int64_t limit = negative ? int64_t{2147483648} : int64_t{2147483647};
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;  // a fraction or an exponent
    // v is within limit before this step, so the new value is below 21,474,836,490 and fits easily
    // in 64 bits.
    v = v * 10 + (t[i] - '0');
    if (v > limit) return false;
  }
  // The sign is applied in 64 bits, because 2147483648 has no positive int32 form.
  out = static_cast<int32_t>(negative ? -v : v);
  return true;
}

}  // namespace

int32_t ReadInt(const JsonValue& object, std::string_view key, int32_t defaultValue) {
  const JsonValue* v = FindPresentProperty(object, key);
  if (v == nullptr) return defaultValue;
  int32_t value = 0;
  // Works on the number's text, so 1.0 and 1e3 are refused although their values are whole.
  if (!v->IsNumber() || !ParseInt32Token(v->Text(), value))
    throw InvalidArgumentError(Property(key) + " must be an integer.");
  return value;
}

double ReadDouble(const JsonValue& object, std::string_view key, double defaultValue) {
  std::optional<double> v = ReadNullableDouble(object, key);
  return v ? *v : defaultValue;
}

std::optional<std::vector<std::string>> ReadStringArray(const JsonValue& object, std::string_view key, bool required) {
  const JsonValue* v = FindPresentProperty(object, key);
  if (v == nullptr) {
    // A null member is refused here as well, while an empty array satisfies the requirement.
    if (required) throw InvalidArgumentError(Property(key) + " is required.");
    return std::nullopt;
  }
  if (!v->IsArray()) throw InvalidArgumentError(Property(key) + " must be an array.");
  std::vector<std::string> items;
  items.reserve(v->Elements().size());
  for (const JsonValue& e : v->Elements()) {
    // A null element is an error too; it is not skipped.
    if (!e.IsString()) throw InvalidArgumentError(Property(key) + " must contain strings only.");
    items.push_back(e.Text());
  }
  return items;
}

std::optional<double> ReadNullableDouble(const JsonValue& object, std::string_view key) {
  const JsonValue* v = FindPresentProperty(object, key);
  if (v == nullptr) return std::nullopt;
  // Numbers beyond the float64 range arrive as infinities; the field's own rule decides on them.
  if (!v->IsNumber()) throw InvalidArgumentError(Property(key) + " must be a number.");
  return v->GetNumber();
}

std::optional<StringDictionary> ReadStringDictionary(const JsonValue& object, std::string_view key) {
  const JsonValue* v = FindPresentProperty(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->IsObject()) throw InvalidArgumentError(Property(key) + " must be an object.");
  StringDictionary map;
  map.Reserve(v->Members().size());
  for (const JsonMember& m : v->Members()) {
    // Trimmed before the checks below, so a name of spaces counts as empty, and " a" and "A" are
    // duplicates.
    std::string name = Trim(m.name);
    if (name.empty()) throw InvalidArgumentError(Property(key) + " contains an empty key.");
    if (!m.value.IsString()) throw InvalidArgumentError(Property(key) + "." + name + " must be a string.");
    std::string value = Trim(m.value.Text());
    if (value.empty()) throw InvalidArgumentError(Property(key) + "." + name + " cannot be empty.");
    // Looked up before storing, so a repeated name is reported instead of one value silently
    // winning.
    if (map.Find(name) != nullptr) throw InvalidArgumentError(Property(key) + " contains duplicate key: " + name);
    map.Set(name, std::move(value));
  }
  return map;
}

}  // namespace vantor
